// Linked into the static release executable only. A static link starts the program with
// crtbeginT.o, which registers the whole .eh_frame section with the unwinder; the first exception
// (a parse error, `--version`) then sorts every frame description in the program, some 4 ms and a
// megabyte of memory. The executable is linked with an .eh_frame_hdr instead, whose sorted table
// the unwinder finds through dl_iterate_phdr, so the registration is skipped: the linker sends
// crtbeginT.o's two calls here (--wrap).

extern "C" {

void __wrap___register_frame_info(const void*, void*) {}

void* __wrap___deregister_frame_info(const void*) {
  return nullptr;
}

} // extern "C"
