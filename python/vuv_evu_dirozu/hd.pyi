# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.
def bsc_bind(a, b):
    """Binds two packed binary hypervectors of equal length (bitwise XOR)."""
def bsc_bundle(bound_hvs, d):
    """Bitwise majority of packed hypervectors of d bits; a tie sets the bit. An empty list gives d / 8 zero bytes."""
def bsc_cosine_packed(a, b):
    """Cosine of the bipolar forms, 1 - 2 * Hamming distance; 0.0 for different or zero lengths."""
def bsc_hamming(a, b):
    """Normalised Hamming distance in [0, 1]; 1.0 for vectors of different lengths."""
def bsc_permute(hv, shift):
    """Rotates the bit string by shift positions toward the end (negative: toward the front)."""
def fhrr_bind(a, b):
    """Binds two phase hypervectors of equal length (phase addition mod 256)."""
def fhrr_bundle(hvs):
    """Superposes phase hypervectors of 10000 bytes and quantises the angle of each sum."""
def fhrr_permute(hv, shift):
    """Rotates the bytes by shift places toward the end (negative: toward the front)."""
def fhrr_similarity(a, b):
    """Mean cosine of the phase differences; 0.0 for different or zero lengths."""
def fhrr_unbind(bound, key):
    """Undoes fhrr_bind with the same key (phase subtraction mod 256)."""
def project(emb):
    """Projects a 384-dimensional float32 embedding to a 10000-bit binary spatter code (1250 bytes): the signs of its products with a fixed random matrix, packed most significant bit first."""
def project_batch(embs):
    """Projects each row of an n x 384 float32 array like project, as a list of n codes identical to n calls of project."""
def sparse_bind(a, b):
    """Union of two sparse hypervectors, cut to its 20 smallest positions or padded to 20 with positions drawn from a generator seeded by the operands."""
def sparse_bundle(hvs):
    """The (at most) 20 most frequent positions over the lists, ties to the smaller position."""
def sparse_permute(hv, shift):
    """Shifts every position by shift modulo 2048."""
def sparse_similarity(a, b):
    """Jaccard index of the two position sets; 0.0 when both are empty."""
def sparse_unbind(bound, key):
    """Positions of bound not in key, cut or padded to 20 like sparse_bind."""

__all__ = ['project', 'project_batch', 'bsc_bind', 'bsc_bundle', 'bsc_permute', 'bsc_hamming', 'bsc_cosine_packed', 'fhrr_bind', 'fhrr_unbind', 'fhrr_bundle', 'fhrr_permute', 'fhrr_similarity', 'sparse_bind', 'sparse_unbind', 'sparse_bundle', 'sparse_permute', 'sparse_similarity']
