// qeli: the command stub of the parental-controls product. The product (or its installer) starts
// it with a command line; the stub turns the command into two window messages to the product's
// running main window or, for a removal with a path, calls the removal function of the product's
// library Wendrip.dll directly. It writes no file and no log: it reports its exit code and,
// optionally, sets an event named on its command line when it is done. Named mutexes keep two
// stubs from delivering the same kind of command at once.
//
//   qeli [command [path [event]]]
//   command: install, forceinstall, repair, remove, login, blocked (any case)
//
// The exit code is 0 unless a direct removal ran: then Remove's answer, or -2 without the
// library and -3 without its export Remove (as an exit status, the low 8 bits: 254 and 253).
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ipc/process.h"
#include "platform/kernel/thread_id.h"
#include "platform/loader/trusted_library.h"
#include "platform/messages/message_queue.h"
#include "platform/messages/window_messages.h"
#include "platform/named/named_event.h"
#include "platform/named/named_objects.h"
#include "platform/system/os_version.h"

namespace {

constexpr std::size_t kPathBuffer = 260;

using RemoveFunction = std::int32_t (*)(const char* path);

struct MutexNames {
    std::string login;
    std::string blocked;
    std::string install;
};

// "Local\" on NT 5 and later puts the mutexes into the logon's own namespace. Here every name is
// the user's own (another user cannot open, create or hold it), which is what the product needs
// of them; the open-to-everyone security of the other system is not made.
MutexNames ChooseMutexNames() {
    const pf::OsPersonality os = pf::CurrentOsPersonality();
    const bool local = os.versionKnown && os.platformId == pf::kPlatformWindowsNT && os.majorVersion >= 5;
    const std::string prefix = local ? "Local\\" : "";
    return {prefix + "QelAuth Login Mutex", prefix + "QelAuth Blocked Mutex", prefix + "QelAuth Install Mutex"};
}

// The mutex when this call made it; null when it existed already or could not be made.
std::unique_ptr<pf::NamedMutex> createSingleInstanceMutex(const std::string& name) {
    bool existed = false;
    std::unique_ptr<pf::NamedMutex> mutex = pf::NamedMutex::CreateOrOpen(name.c_str(), &existed);
    if (!mutex) return nullptr;
    if (existed) return nullptr;  // the handle goes with it
    return mutex;
}

std::int32_t removeDirect(const std::string& installMutex, const char* path) {
    bool existed = false;
    std::unique_ptr<pf::NamedMutex> mutex = pf::NamedMutex::CreateOrOpen(installMutex.c_str(), &existed);
    if (!mutex) return 0;
    if (existed) return 0;
    // By plain name, in the system's order of folders (never the current one), and only from a
    // place that nobody but root and the user can change.
    const std::string file = pf::loader::FindLibrary("Wendrip.dll");
    void* library = file.empty() ? nullptr : pf::loader::LoadTrustedLibrary(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) return -2;
    std::int32_t result = -3;
    if (auto remove = reinterpret_cast<RemoveFunction>(dlsym(library, "Remove"))) result = remove(path);
    dlclose(library);
    return result;
}

void sendToProduct(std::uint32_t message, std::uintptr_t code, std::intptr_t flag, const char* text) {
    std::unique_ptr<pf::win::WindowRef> product = pf::win::FindWindow("VEK_QEL_WINDOW");
    if (!product) return;
    char className[64];
    std::snprintf(className, sizeof className, "QEL SendMessage Window %ld", static_cast<long>(pf::CurrentThreadId()));
    // A window of the stub's own: there is no foreground to hand over here, but without the
    // window the stub does not speak, as on the system it was made for.
    std::unique_ptr<pf::win::Window> own = pf::win::Window::Create(className, [](const pf::win::Message&) {
        return std::intptr_t{0};
    });
    if (!own) return;
    pf::win::Message setText;
    setText.message = pf::win::kWmSetText;
    setText.text = text ? text : "";
    pf::win::SendMessage(*product, setText);
    pf::win::Message command;
    command.message = message;
    command.wParam = code;
    command.lParam = flag;
    pf::win::SendMessage(*product, command);
    // Messages queued for this thread run before the stub goes on.
    pf::PumpThreadMessages(true);
}

void CopyCut(char* destination, std::size_t size, const char* source) {
    std::snprintf(destination, size, "%s", source ? source : "");
}

int Entry(int argc, char** argv) {
    const std::uint32_t message = pf::win::RegisterWindowMessage("VEK_QEL_MESSAGE");
    char path[kPathBuffer] = {};
    const MutexNames names = ChooseMutexNames();
    std::int32_t exitCode = 0;
    std::unique_ptr<pf::NamedMutex> held;  // the running command's mutex, kept until the end

    if (argc <= 1) {
        held = createSingleInstanceMutex(names.login);
        if (held) sendToProduct(message, 2, 0, "");
        return 0;
    }

    if (argc > 2) {
        CopyCut(path, sizeof path, argv[2]);  // at most 259 characters
    } else {
        CopyCut(path, kPathBuffer - 1, pf::ipc::SelfExecutablePath().c_str());  // at most 258
    }

    std::unique_ptr<pf::NamedEvent> done;
    if (argc > 3) done = pf::NamedEvent::OpenExisting(argv[3]);

    const char* command = argv[1];
    if (strcasecmp(command, "remove") == 0) {
        if (argc > 2)
            exitCode = removeDirect(names.install, argv[2]);
        else
            sendToProduct(message, 3, 1, path);
    } else if (strcasecmp(command, "forceinstall") == 0) {
        if ((held = createSingleInstanceMutex(names.install))) sendToProduct(message, 4, 1, path);
    } else if (strcasecmp(command, "install") == 0) {
        if ((held = createSingleInstanceMutex(names.install))) sendToProduct(message, 4, 0, path);
    } else if (strcasecmp(command, "repair") == 0) {
        sendToProduct(message, 5, 0, path);
    } else if (strcasecmp(command, "login") == 0) {
        if ((held = createSingleInstanceMutex(names.login))) sendToProduct(message, 2, 0, path);
    } else if (strcasecmp(command, "blocked") == 0) {
        if ((held = createSingleInstanceMutex(names.blocked))) sendToProduct(message, 1, 0, path);
    }

    if (done) done->Set();  // also when the command did nothing
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) { return Entry(argc, argv); }
