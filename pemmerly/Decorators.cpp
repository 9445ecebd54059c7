/*
 * Carries out the adapter and protocol operations for two Windows families, mostly through an
 * outside library that is loaded for one call and freed after it. The Windows 2000 methods check
 * their texts, call one entry and hand back its answer, or 0 when the library or the entry is
 * missing. The Windows 9x methods copy files themselves, ask the registry whether an adapter is
 * present, and pass on a library answer only for the protocol test. File versions are read without
 * any library. Calls that get past their first checks leave a line in the debug log.
 */
#include "pemmerly/Decorators.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "pemmerly/AdapterPresenceChecker.h"
#include "pemmerly/DebugLog.h"
#include "pemmerly/FileVersionInfo.h"
#include "pemmerly/Korvel.h"
#include "pemmerly/KorvelLibrary.h"
#include "platform/shell/system_folders.h"

namespace {

// Null and empty count alike. The null test must come first, as the second one reads the text.
bool Missing(const char* text) { return !text || !*text; }

// Loads the library for one operation and frees it at the end, also when the operation fails.
class KorvelUse {
public:
    // The result of load is not looked at: after a failed load entry answers null, so callers need
    // to test just the entry.
    explicit KorvelUse(const char* name) : fLibrary(name) { fLibrary.load(); }
    bool loaded() const { return fLibrary.isLoaded(); }
    template <typename F>
    F entry(const char* name) const {
        // Nothing checks the type: F must be the type that Korvel.h gives for this name. The
        // pointer is good only while this object lives, because its end unloads the library.
        return reinterpret_cast<F>(fLibrary.entry(name));
    }

private:
    KorvelLibrary fLibrary;
};

// The file name part of a path: behind its last separator, or the whole path.
std::string FileName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    // Both kinds of separator count and the one further right wins: "a/b\c.inf" gives "c.inf". A
    // path that ends in a separator gives an empty name.
    const char* cut = slash > backslash ? slash : backslash;
    return cut ? std::string(cut + 1) : std::string(path);
}

// Makes a folder and the missing ones above it, outermost first. For "/a/b/c" with only "/a"
// there, the call for "/a/b" finds "/a", makes "/a/b", and then "/a/b/c" is made.
bool MakeFolder(const std::string& folder) {
    struct stat st {};
    // Something that exists but is not a folder ends the attempt with false.
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::size_t slash = folder.rfind('/');
    // slash > 0 ends the recursion below the root: for "/a" there is no parent left to make.
    if (slash != std::string::npos && slash > 0 && !MakeFolder(folder.substr(0, slash))) return false;
    // Another process may have made the folder since the stat above, so EEXIST is no failure.
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// Copies a file over the target (replacing one that is there); never writes through a link.
bool CopyFile(const char* source, const std::string& target) {
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    // A folder can be opened for reading too, so the kind is tested here, before the target is
    // touched.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    const std::size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolder(target.substr(0, slash))) {
        close(in);
        return false;
    }
    // O_TRUNC empties an existing target at once, which is why the source is opened and tested
    // first. The mode counts only for a newly made file.
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; it is simply repeated.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take less than it is given: if 40000 of 65536 bytes are taken, the next call
        // starts at buffer + 40000 with the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += w;
        }
        // The break above leaves only the inner loop; this one ends the copy.
        if (!ok) break;
    }
    close(in);
    // Some file systems report a failed write only at close, so a failure here makes the copy fail
    // as well.
    if (close(out) != 0) ok = false;
    return ok;
}

int ReadVersion(const char* filePath, std::uint16_t* major, std::uint16_t* minor, std::uint16_t* build,
                std::uint16_t* revision) {
    if (Missing(filePath)) return 0;
    const FileVersionInfo info(filePath);
    // getVersion refuses when any of the four pointers is null, so such a call answers 0 with
    // nothing written.
    return info.getVersion(major, minor, build, revision) ? 1 : 0;
}

// The version methods log after a failure too, when a pointer may be null; it is then printed as
// 0.
int Shown(const std::uint16_t* value) { return value ? *value : 0; }

}  // namespace

// --- Windows 2000 ----------------------------------------------------------------------------

int Win2kDecorator::installAdapter(const char* /*driverPath*/, const char* infPath, const char* hardwareId,
                                   const char* /*unused*/) {
    // Tested before the library is loaded; both texts are also printed by the log line below,
    // which needs them non-null.
    if (Missing(infPath) || Missing(hardwareId)) return 0;
    int result = 0;
    {
        // The inner block frees the library before the log line is written; result is a plain
        // number and outlives it.
        KorvelUse korvel(KorvelWin2kName);
        // A null entry covers both a library that did not load and one without this name, and
        // result stays 0. Empty texts stand in for the two parameters this method ignores.
        if (auto install = korvel.entry<installWin2kAdapterFunction>("installWin2kAdapter"))
            result = install("", infPath, hardwareId, "");
    }
    debugLog("Win2kDecorator::installAdapter: %s; %s; ret=%d\n", infPath, hardwareId, result);
    return result;
}

int Win2kDecorator::removeAdapter(const char* hardwareId) {
    if (Missing(hardwareId)) return 0;
    int result = 0;
    {
        KorvelUse korvel(KorvelWin2kName);
        // The entry's answer is handed on as it is, not reduced to 0 or 1.
        if (auto remove = korvel.entry<removeWin2kAdapterFunction>("removeWin2kAdapter")) result = remove(hardwareId);
    }
    debugLog("Win2kDecorator::removeAdapter: %s; ret=%d\n", hardwareId, result);
    return result;
}

int Win2kDecorator::isAdapterInstalled(const char* hardwareId) {
    if (Missing(hardwareId)) return 0;
    int result = 0;
    {
        KorvelUse korvel(KorvelWin2kName);
        if (auto installed = korvel.entry<isWin2kAdapterInstalledFunction>("isWin2kAdapterInstalled"))
            result = installed(hardwareId);
    }
    // The log shows the low 16 bits as a signed number, while the caller gets the full value:
    // 0x10001 is logged as 1 and returned as 65537.
    debugLog("Win2kDecorator::isAdapterInstalled: %s; ret=%d\n", hardwareId, static_cast<int>(static_cast<std::int16_t>(result)));
    return result;
}

int Win2kDecorator::getAdapterVersion(const char* filePath, std::uint16_t* major, std::uint16_t* minor,
                                      std::uint16_t* build, std::uint16_t* revision) {
    // Needs no outside library, so the answer does not depend on whether korvel2k.dll can be
    // loaded.
    const int result = ReadVersion(filePath, major, minor, build, revision);
    debugLog("Win2kDecorator::getAdapterVersion: %d.%d.%d.%d; ret=%d\n", Shown(major), Shown(minor), Shown(build),
             Shown(revision), result);
    return result;
}

int Win2kDecorator::installProtocol(const char* /*unused*/, const char* infPath, const char* protocolId) {
    if (Missing(infPath) || Missing(protocolId)) return 0;
    int result = 0;
    {
        KorvelUse korvel(KorvelWin2kName);
        // The first parameter is not passed on; the entry gets an empty text in its place.
        if (auto install = korvel.entry<installWin2kProtocolFunction>("installWin2kProtocol"))
            result = install("", infPath, protocolId);
    }
    debugLog("Win2kDecorator::installProtocol: %s; %s; ret=%d\n", infPath, protocolId, result);
    return result;
}

int Win2kDecorator::isProtocolInstalled(const char* protocolId) {
    if (Missing(protocolId)) return 0;
    int result = 0;
    {
        KorvelUse korvel(KorvelWin2kName);
        if (auto installed = korvel.entry<isWin2kProtocolInstalledFunction>("isWin2kProtocolInstalled"))
            result = installed(protocolId);
    }
    debugLog("Win2kDecorator::isProtocolInstalled: %s; ret=%d\n", protocolId, result);
    return result;
}

// --- Windows 9x ------------------------------------------------------------------------------

int Win9xDecorator::installAdapter(const char* driverPath, const char* infPath, const char* hardwareId,
                                   const char* /*unused*/) {
    static const char* const kName = "Win9xDecorator::installAdapter";
    // Unlike on Windows 2000 the driver path is required, because the driver file is copied here.
    if (Missing(driverPath) || Missing(infPath) || Missing(hardwareId)) return 0;
    // Lives until the method returns, as install points into this library and is called after both
    // copies.
    KorvelUse korvel(KorvelWin9xName);
    if (!korvel.loaded()) return 0;
    // Without its entry the adapter cannot be installed: nothing is copied into the system
    // folders for an install that cannot follow.
    const auto install = korvel.entry<install_adapterFunction>("install_adapter");
    if (!install) return 0;
    // Only the file name of the source is kept: "D:\drv\net.vxd" goes to the system folder as
    // "net.vxd".
    const std::string driverTarget = pf::shell::SystemDirectory() + "/" + FileName(driverPath);
    debugLog("%s: try copy from %s to %s\n", kName, driverPath, driverTarget.c_str());
    if (!CopyFile(driverPath, driverTarget)) return 0;
    const std::string infTarget = pf::shell::WindowsDirectory() + "/inf/" + FileName(infPath);
    debugLog("%s: try copy from %s to %s\n", kName, infPath, infTarget.c_str());
    // The driver is already in place by now; when this second copy fails it stays there and the
    // answer is 0.
    if (!CopyFile(infPath, infTarget)) return 0;
    debugLog("%s: try fKorvel.installAdapter(,%s)\n", kName, hardwareId);
    // The entry's own answer is dropped: 1 means that both files were copied and the entry was
    // called.
    install(nullptr, hardwareId);
    return 1;
}

int Win9xDecorator::removeAdapter(const char* hardwareId) {
    if (Missing(hardwareId)) return 0;
    debugLog("Win9xDecorator::removeAdapter: try %s\n", hardwareId);
    KorvelUse korvel(KorvelWin9xName);
    // The method answers 1 for any non-empty id; neither a missing library nor the entry's answer
    // changes that.
    if (auto remove = korvel.entry<remove_adapterFunction>("remove_adapter")) remove(hardwareId);
    return 1;
}

int Win9xDecorator::isAdapterInstalled(const char* hardwareId) {
    if (Missing(hardwareId)) return 0;
    int result = 0;
    // Null for codes other than 0, 1 and 5, and result then stays 0. The pointer owns the checker
    // and deletes it on return.
    std::unique_ptr<AdapterPresenceChecker> checker(makeAdapterPresenceChecker(fOsCode));
    if (checker) result = checker->isInstalled(hardwareId);
    debugLog("Win9xDecorator::isAdapterInstalled: %s, ret=%d\n", hardwareId, result);
    return result;
}

int Win9xDecorator::getAdapterVersion(const char* filePath, std::uint16_t* major, std::uint16_t* minor,
                                      std::uint16_t* build, std::uint16_t* revision) {
    const int result = ReadVersion(filePath, major, minor, build, revision);
    debugLog("Win9xDecorator::getAdapterVersion: %d.%d.%d.%d; ret=%d\n", Shown(major), Shown(minor), Shown(build),
             Shown(revision), result);
    return result;
}

int Win9xDecorator::installProtocol(const char* /*unused*/, const char* /*infPath*/, const char* protocolId) {
    // "MSTCP", in any case of letters, is the one protocol accepted; others answer 0 before a
    // library is loaded. The INF path is not used.
    if (Missing(protocolId) || strcasecmp(protocolId, "MSTCP") != 0) return 0;
    KorvelUse korvel(KorvelWin9xName);
    const auto install = korvel.entry<install_tcp32Function>("install_tcp32");
    if (!install) return 0;
    // The answer is dropped: the 1 below says that the entry was found and called.
    install(0);
    return 1;
}

int Win9xDecorator::isProtocolInstalled(const char* protocolId) {
    static const char* const kName = "Win9xDecorator::isProtocolInstalled";
    debugLog("%s: enter\n", kName);
    // Logged before the id is tested, so null is replaced by an empty text for %s.
    debugLog("%s: check protool %s\n", kName, protocolId ? protocolId : "");
    int result = 0;
    // Missing must stand before strcasecmp, which cannot take null. For another protocol result
    // stays 0 and no library is loaded.
    if (!Missing(protocolId) && strcasecmp(protocolId, "MSTCP") == 0) {
        KorvelUse korvel(KorvelWin9xName);
        if (korvel.loaded()) {
            if (auto anyTcp = korvel.entry<is_any_tcpFunction>("is_any_tcp")) result = anyTcp();
        } else {
            debugLog("%s: cannot load korvel32\n", kName);
        }
    }
    debugLog("%s: exit=%d\n", kName, result);
    return result;
}
