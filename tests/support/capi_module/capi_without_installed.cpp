// A CAPI library with libcapi20's interface that lacks one entry point (capi20_isinstalled): a
// binding must refuse it and unload it again. Every other entry point says CAPI is missing.
extern "C" {
__attribute__((visibility("default"))) unsigned capi20_register(unsigned, unsigned, unsigned, unsigned*) { return 0x1009; }
__attribute__((visibility("default"))) unsigned capi20_release(unsigned) { return 0x1009; }
__attribute__((visibility("default"))) unsigned capi20_put_message(unsigned, unsigned char*) { return 0x1109; }
__attribute__((visibility("default"))) unsigned capi20_get_message(unsigned, unsigned char**) { return 0x1109; }
__attribute__((visibility("default"))) unsigned capi20_waitformessage(unsigned, void*) { return 0x1109; }
__attribute__((visibility("default"))) unsigned char* capi20_get_manufacturer(unsigned, unsigned char*) { return nullptr; }
__attribute__((visibility("default"))) unsigned char* capi20_get_version(unsigned, unsigned char*) { return nullptr; }
__attribute__((visibility("default"))) unsigned char* capi20_get_serial_number(unsigned, unsigned char*) { return nullptr; }
__attribute__((visibility("default"))) unsigned capi20_get_profile(unsigned, unsigned char*) { return 0x1109; }
}
