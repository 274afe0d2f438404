"""`python -m vuv_evu_dirozu`: the inspection tool (see vuv_evu_dirozu._cli)."""

import sys

from vuv_evu_dirozu._cli import main

sys.exit(main())
