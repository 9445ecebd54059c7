// Stand-in of the outside installer: loads pemmerly.so and runs the calls named on its command
// line, one per argument ("create A", "init A 6", "isAdapterInstalled A hwid", "release A", ...),
// printing one line "<call>=<result>" each. Objects are named by a word of the caller's choice.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pemmerly/Pemmerly.h"

// Calls run in argument order against one shared table of objects, so "create A" has to come
// before any other call on A. A call's own failure shows only in its printed result; the exit code
// tells just usage (2), load (3) and missing factory (4) errors apart.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pemmerly-host PEMMERLY.SO CALL...\n");
        return 2;
    }
    // RTLD_NOW makes an unresolved symbol fail here with code 3 instead of in the middle of a
    // later call.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "pemmerly-host: %s\n", dlerror());
        return 3;
    }
    auto create = reinterpret_cast<CreatePemmerlyFunction>(dlsym(library, "CreatePemmerly"));
    if (!create) return 4;
    std::map<std::string, IPemmerly*> objects;
    for (int i = 2; i < argc; ++i) {
        std::istringstream in(argv[i]);
        std::vector<std::string> w;
        for (std::string s; in >> s;) w.push_back(s);
        if (w.size() < 2) continue;
        // A word left out becomes a null pointer, not an empty string; the pointers reach into w
        // and last only for this pass.
        const auto arg = [&](std::size_t n) { return n < w.size() ? w[n].c_str() : nullptr; };
        IPemmerly* o = objects.count(w[1]) ? objects[w[1]] : nullptr;
        // With A created, "foo A" keeps -999 (unknown call); without A it gives -998.
        long result = -999;
        if (w[0] == "create" || w[0] == "createUnknownIid") {
            PemmerlyGuid iid = IID_IPemmerly;
            // Flipping the lowest bit of this local copy guarantees an id other than
            // IID_IPemmerly.
            if (w[0] == "createUnknownIid") iid.data1 ^= 1;
            void* out = nullptr;
            result = create(&iid, &out);
            if (out) objects[w[1]] = static_cast<IPemmerly*>(out);
        } else if (!o) {
            result = -998;
        } else if (w[0] == "addRef") {
            result = o->AddRef();
        } else if (w[0] == "release") {
            result = o->Release();
            // Once the count is zero the name is forgotten, so a further "release A" prints -998
            // instead of using a dead pointer.
            if (result == 0) objects.erase(w[1]);
        } else if (w[0] == "init") {
            result = o->init(std::atoi(arg(2) ? arg(2) : "0"));
        } else if (w[0] == "installAdapter") {
            result = o->installAdapter(arg(2), arg(3), arg(4), "");
        } else if (w[0] == "removeAdapter") {
            result = o->removeAdapter(arg(2));
        } else if (w[0] == "isAdapterInstalled") {
            result = o->isAdapterInstalled(arg(2));
        } else if (w[0] == "installProtocol") {
            result = o->installProtocol("", arg(2), arg(3));
        } else if (w[0] == "isProtocolInstalled") {
            result = o->isProtocolInstalled(arg(2));
        } else if (w[0] == "getAdapterVersion") {
            std::uint16_t v[4] = {};
            result = o->getAdapterVersion(arg(2), &v[0], &v[1], &v[2], &v[3]);
            std::printf("version=%u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
        }
        std::printf("%s=%ld\n", argv[i], result);
    }
    // Output is written before exit handlers and the still loaded library's destructors run.
    std::fflush(stdout);
    return 0;
}
