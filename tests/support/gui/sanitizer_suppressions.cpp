// What the sanitizers of the GUI tests leave aside: the toolkit and the libraries below it are not
// built for them. fontconfig keeps its caches until the process ends, and so does D-Bus the
// buffer of the connection that the toolkit's X11 platform opens (a program on an X server);
// Qt (its X11 platform and libxcb below it too), GLib, fontconfig and FreeType synchronise their
// own threads in ways the race checker cannot see, so the memory calls made from inside them are
// not checked (everything of ours still is).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6Gui.so\n"
           "called_from_lib:libQt6Widgets.so\n"
           "called_from_lib:libQt6Network.so\n"
           "called_from_lib:libQt6XcbQpa.so\n"
           "called_from_lib:libxcb.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libfontconfig.so\n"
           "called_from_lib:libfreetype.so\n";
}
