"""Stand-in for the host application package; only ``dud_udi.errors`` is provided."""
