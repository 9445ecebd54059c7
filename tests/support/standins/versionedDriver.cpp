// A driver file with a version record: the .modinfo entry a kernel module carries.
__attribute__((section(".modinfo"), used)) static const char kLicense[] = "license=GPL";
__attribute__((section(".modinfo"), used)) static const char kVersion[] = "version=2.5.1.7";

extern "C" int vekqevwan_present() { return 1; }
