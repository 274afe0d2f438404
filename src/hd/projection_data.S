/* The projection matrix as read-only data inside the module. The build passes the data
   file's path as VUV_HD_PROJECTION_FILE and rebuilds this object when the file changes. */
    .section .rodata.vuv_hd_projection, "a"
    .balign 64
    .globl vuv_hd_projection_begin
    .hidden vuv_hd_projection_begin
    .type vuv_hd_projection_begin, @object
vuv_hd_projection_begin:
    .incbin VUV_HD_PROJECTION_FILE
    .globl vuv_hd_projection_end
    .hidden vuv_hd_projection_end
vuv_hd_projection_end:
    .size vuv_hd_projection_begin, vuv_hd_projection_end - vuv_hd_projection_begin
    .section .note.GNU-stack, "", @progbits
