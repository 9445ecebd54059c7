// The section "CONNECTIVITY SUMMARY" that the connection information page writes into the
// host's report file, and the location reset.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "conninfo/ConChecks.h"
#include "conninfo/ConPage.h"
#include "conninfo/ConResources.h"
#include "conninfo/ConServiceData.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "platform/dynlib/dynamic_library.h"
#include "platform/files/profile_file.h"
#include "platform/registry/registry_store.h"

namespace {

// RemoveSummaryKeysOneByOne deletes from a section of this name, so the two spellings must stay
// equal.
constexpr const char* kSection = "CONNECTIVITY SUMMARY";

// The attribute makes the compiler check the arguments against the format; it sits on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs a copy of its own.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The length n leaves out the terminator; the extra byte is the one std::string keeps behind
    // its text. A failed measurement gives an empty string.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// Texts of the service go into report lines: a line break in them would start a line (or a
// section) of its own, so it becomes a blank.
std::string OneLine(std::string text) {
    // Each character is replaced singly, so the length stays the same and "a\r\nb" gets two
    // blanks.
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

using ZURInstallRemoveAllLocalitiesFunction = void (*)();

}  // namespace

// The report lines written in this file pass through here, so without the service none of them
// appear. Keys are built from fixed words and numbers; only the value can carry the service's text
// and needs OneLine.
void CConPage::WriteSummary(const std::string& key, const std::string& value) {
    if (!m_pServiceData || !m_pServiceData->IsServiceAvailable()) return;
    // Write errors are not looked at: the report is an account, not a store.
    pf::WriteProfileString(m_strProfileFile, kSection, key.c_str(), OneLine(value).c_str());
}

void CConPage::WriteLocationCount(unsigned count) {
    // The key holds its own name twice, so the line for three locations reads
    // "TotalLocations=TotalLocations=3". Looked up as TotalLocations, its value is
    // "TotalLocations=3", and RemoveSummaryKeysOneByOne reads the count from offset 15, just
    // behind the second equals sign.
    WriteSummary(Format("%s=%s", "TotalLocations", "TotalLocations"), Format("%d", static_cast<int>(count)));
}

void CConPage::WriteLocationSummary(const CConLocationRecord* record, unsigned location) {
    if (!record) return;
    const int n = static_cast<int>(location) + 1;
    const std::string key = Format("%s%d=%s%d", "Location", n, "Location", n);
    // Two connections, the name Home and three tries give "TotalConnections: 2, Name: Home, Tries:
    // 3". The count must stay first and be followed by a comma, because RemoveSummaryKeysOneByOne
    // takes the number between "TotalConnections:" and the next comma; a name placed earlier could
    // bring in a comma of its own.
    std::string value = Format("%s: %d%s %s: %s%s %s: %d", "TotalConnections", static_cast<int>(record->items.size()), ",",
                               "Name", record->name.c_str(), ",", "Tries", record->tries);
    if (record->current) value += std::string(",") + "Current Location";
    WriteSummary(key, value);
    if (!record->lastConnections.empty()) {
        // The last two connections under a key of their own, so that the location's line
        // keeps its place and its count.
        const std::string& note = record->lastConnections;
        // Only the first two fields of the note are used: "10,20,30" gives "10" and "20". Without
        // a comma the whole note is the first and the second stays empty.
        const std::size_t comma = note.find(',');
        const std::string t1 = note.substr(0, comma);
        std::string t2;
        if (comma != std::string::npos) {
            const std::size_t next = note.find(',', comma + 1);
            t2 = note.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        }
        WriteSummary(Format("%s%d=%s%d", "LastConnections", n, "LastConnections", n),
                     Format("%s: %s   %s: %s", "LastConnection", t1.c_str(), "SecondLastConnection", t2.c_str()));
    }
    int j = 0;
    for (const auto& item : record->items) {
        // An empty entry takes no number, so the connection lines are numbered without gaps,
        // though the total above counts it.
        if (!item) continue;
        ++j;
        // RemoveSummaryKeysOneByOne rebuilds the part before the equals sign, such as "Connection1
        // at Location2", so wording and blanks must match there.
        const std::string connectionKey =
            Format("%s%d %s %s%d=%s%d %s %s%d", "Connection", j, "at", "Location", n, "Connection", j, "at", "Location", n);
        std::string line = Format("%s: %s, %s: %d, %s: %s ", "Name", item->name.c_str(), "Tries", item->tries, "Device",
                                  item->device.c_str());
        // Kinds 1 and 2 add their details; any other kind ends with the device. A missing detail
        // record is allowed and leaves only the separators.
        if (item->kind == 1) {
            line += std::string(",") + " ";
            if (const CConDialUpDetail* d = item->dialUp.get())
                line += Format("%s: %s, %s: %s, %s: %d, %s: %d, %s: %d, %s: %d, %s: %s, %s: %d, %s: %d", "Number", d->Number.c_str(),
                               "Network", d->Network.c_str(), "ClientPPPReady", d->ClientPPPReady, "NumberPPPReady",
                               d->NumberPPPReady, "Speed", d->Speed, "Touchtone", d->Touchtone, "OutsideLine",
                               d->OutsideLine.c_str(), "CallWaiting", d->CallWaiting, "AlwaysReconnect", d->AlwaysReconnect);
        } else if (item->kind == 2) {
            std::string script, proxy;
            if (const CConTcpIpDetail* t = item->tcpIp.get()) {
                // A script takes the place of host and port, while the tunnel setting is written
                // in both cases.
                script = t->UseScript ? Format("%s: %s, %s: %s", "NetworkScript", t->NetworkScript.c_str(), "TunnelTraffic",
                                               t->TunnelTraffic.c_str())
                                      : Format("%s: %s, %s: %s, %s: %s", "Host", t->Host.c_str(), "Port", t->Port.c_str(),
                                               "TunnelTraffic", t->TunnelTraffic.c_str());
                if (t->UseProxy)
                    proxy = Format("%s: %s, %s: %s, %s: %s, %s: %d", "Protocol", t->Protocol.c_str(), "ProxyHost",
                                   t->ProxyHost.c_str(), "ProxyPort", t->ProxyPort.c_str(), "ProxyResolve", t->ProxyResolve);
            }
            line += " " + script + " " + proxy;
        }
        WriteSummary(connectionKey, line);
    }
}

void CConPage::CollectProfileData() {
    // A non-zero host parameter skips the whole collection, the firewall search included.
    if (m_dwHostParam != 0) return;
    if (m_pServiceData) {
        const unsigned n = m_pServiceData->GetDeviceCount();
        char defaultDevice[CON_TEXT_SIZE] = {};
        m_pServiceData->GetCurrentLocationText(defaultDevice);
        for (unsigned i = 0; i < n; ++i) {
            char name[CON_TEXT_SIZE] = {};
            m_pServiceData->GetDeviceName(i, name);
            // A device without a name is left out but keeps its number, so the report can go from
            // Device1 to Device3.
            if (!name[0]) continue;
            CConDeviceRecord* record = BuildDeviceRecord(i);
            WriteSummary(Format("%s%u=%s%u", "Device", i + 1, "Device", i + 1), DeviceSummaryValue(name, record, defaultDevice));
            // The record belongs to this loop and is needed only until its summary line is
            // written.
            delete record;
        }
        const unsigned count = m_pServiceData->GetLocationCount();
        // Stays empty when no current location can be determined, and is passed on to ReadLocation
        // like that.
        char current[CON_TEXT_SIZE] = {};
        m_pServiceData->FindCurrentLocation(count, current);
        WriteLocationCount(count);
        for (unsigned i = 0; i < count; ++i) {
            // A new record for each location keeps connections and notes of the previous one out
            // of its lines.
            CConLocationRecord record;
            ReadLocation(i, current, &record);
            WriteLocationSummary(&record, i);
        }
    }
    // Stands outside the service block, so firewalls are looked for even when there is no data
    // object.
    FindFirewalls();
}

// Asks first, then finds the service's library through the registry, lets go of the service, has
// the locations removed and connects again. Cancel ends it at once; after OK the dialer is
// launched even if no library was found.
void CConPage::OnResetLocations() {
    const pf::gui::MessageAnswer answer =
        pf::gui::ShowPageMessage({this, ConString(IDS_RESET_QUESTION), ConString(IDS_RESET_CAPTION),
                                  pf::gui::MessageButtons::OkCancel, pf::gui::MessageIcon::Exclamation});
    if (answer != pf::gui::MessageAnswer::Ok) return;
    using namespace pf::registry;
    Key key;
    if (Key::RootKey(Root::LocalMachine).Open("Software\\Vekaro\\ZUR", &key) == Status::Ok) {
        std::uint32_t type = 0;
        std::string path;
        if (key.QueryValue("ZURD", &type, &path) == Status::Ok && type == kTypeString) {
            // Registry strings may include their terminator in the stored data; left in, it would
            // end up inside the path.
            if (const auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
            if (path.size() >= ZUR_MAX_PATH) path.resize(ZUR_MAX_PATH - 1);
            // Keeps the folder with its separator: "C:\Dir\a.exe" gives "C:\Dir\". A path without
            // a separator gives an empty folder, and then nothing is loaded, rather than a bare
            // file name being searched for.
            const std::size_t cut = path.find_last_of("\\/");
            const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
            // The service's own library, from the folder the registry names: only one that
            // nobody but root or this user could have put there.
            void* library = folder.empty() ? nullptr : pf::LoadTrustedLibraryAt(folder + "ZurInstall" + ".dll");
            if (library) {
                // The page's hold on the service goes first, so that the service can drop what
                // it knows; the new data object connects afresh.
                delete m_pServiceData;
                // While the removal runs, methods that test this pointer, such as WriteSummary,
                // find null and not a deleted object.
                m_pServiceData = nullptr;
                if (auto remove = reinterpret_cast<ZURInstallRemoveAllLocalitiesFunction>(
                        pf::LibrarySymbol(library, "ZURInstallRemoveAllLocalities")))
                    remove();
                // The function's code lies in the library, so it can be unloaded only after the
                // call has returned.
                pf::FreeLibrary(library);
                // May yield null when memory is short, which is why users of the pointer test it
                // first.
                m_pServiceData = new (std::nothrow) CConServiceData;
                pf::gui::ShowPageMessage({nullptr, ConString(IDS_LOCATIONS_DELETED), ConString(IDS_RESET_CAPTION),
                                          pf::gui::MessageButtons::Ok, pf::gui::MessageIcon::Exclamation});
            }
        }
        key.Close();
    }
    LaunchDialer();
}
