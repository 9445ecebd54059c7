// The scans for deactivated adapters on registry fixture trees, and on the view of a network
// namespace's real interfaces.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/debug/debug_output.h"
#include "platform/system/registry_view.h"
#include "platform/system/system_facts.h"
#include "tests/support/netns.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/temp_folders.h"
#include "wizard/miv_cla_bas_registry32.h"
#include "wizard/miv_cla_bas_registry9x.h"

namespace {

using pf::RegistryRoot;

// Checks which network cards the two registry scans report as switched off. NtTree and Tree9x
// build a registry in memory, and their Scan() hands that shared tree to a fresh TMivRegistry32 or
// TMivRegistry9x, which returns card descriptions or null. DebugTexts catches the trace lines that
// the scans write when their debug argument is set. The last test passes no tree, so the scans
// read the system itself, under test roots set in a child process that reports back through a file
// and its exit code.
constexpr char kCards[] = "SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\NetworkCards\\";
constexpr char kClass[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
constexpr char kInterfaces[] =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{ad498944-762f-11d0-8dcb-00c04fc3358c}\\";
constexpr char kEnum[] = "SYSTEM\\CurrentControlSet\\Enum\\";

// The debugger output while it lives.
class DebugTexts {
public:
    // The sink gets this object's address as its context, so the object must stay where it is
    // while registered. The destructor clears the sink and does not restore an earlier one, so the
    // lifetimes of two such objects must not overlap.
    DebugTexts() { pf::SetDebugOutputSinkForTest(&Sink, this); }
    ~DebugTexts() { pf::SetDebugOutputSinkForTest(nullptr, nullptr); }
    std::vector<std::string> texts;
    bool Has(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }

private:
    static void Sink(const char* text, std::size_t length, void* context) {
        static_cast<DebugTexts*>(context)->texts.emplace_back(text, length);
    }
};

// A Windows NT registry with network cards, built one card at a time.
struct NtTree {
    // Shared with the readers, so a test can change a value between two scans and the next Scan()
    // sees it.
    std::shared_ptr<pf::RegistryTree> tree = std::make_shared<pf::RegistryTree>();
    int cards = 0;

    // The three parent keys exist from the start, so a scan of a fresh NtTree meets an empty card
    // list, which is a different case from a tree without these keys.
    NtTree() {
        tree->AddKey(RegistryRoot::LocalMachine, std::string(kCards));
        tree->AddKey(RegistryRoot::LocalMachine, std::string(kClass));
        tree->AddKey(RegistryRoot::LocalMachine, std::string(kInterfaces));
    }
    // A card, its class key and its device interface (with a subkey naming the card when asked).
    void Card(const std::string& description, const std::string& service, const std::string& deviceId,
              const std::string& instance, bool reference = false) {
        // Numbers start at 1: the first card gets NetworkCards\1, class key 0001 and interface
        // link1. The fixed "000" prefix gives four digits only up to the ninth card. Tests that
        // add keys by hand rely on this numbering.
        const std::string n = std::to_string(++cards);
        tree->SetString(RegistryRoot::LocalMachine, kCards + n, "Description", description);
        tree->SetString(RegistryRoot::LocalMachine, kCards + n, "ServiceName", service);
        tree->SetString(RegistryRoot::LocalMachine, kClass + ("000" + n), "NetCfgInstanceId", service);
        tree->SetString(RegistryRoot::LocalMachine, kClass + ("000" + n), "MatchingDeviceId", deviceId);
        Interface("link" + n, instance, reference ? service : "");
    }
    void Interface(const std::string& key, const std::string& instance, const std::string& card = "") {
        tree->SetString(RegistryRoot::LocalMachine, kInterfaces + key, "DeviceInstance", instance);
        // The card is named by a subkey and not by a value: card {B} on key "first" becomes
        // first\#{B}. With an empty card no subkey is made, and the scan has to pair card and
        // device by device id.
        if (!card.empty()) tree->AddKey(RegistryRoot::LocalMachine, kInterfaces + key + "\\#" + card);
    }
    void DisableCount(const std::string& instance, std::int32_t count) {
        tree->SetInteger(RegistryRoot::LocalMachine, kEnum + instance + "\\Control", "DisableCount", count);
    }
    // Same path below Enum as DisableCount, but under CurrentConfig, on the device key itself and
    // without the Control subkey. Either value can switch a card off.
    void ConfigFlags(const std::string& instance, std::int32_t flags) {
        tree->SetInteger(RegistryRoot::CurrentConfig, kEnum + instance, "CSConfigFlags", flags);
    }
    std::unique_ptr<TMivStrings> Scan(std::int32_t debug = 0) const { return TMivRegistry32(debug, tree).GetInactiveAdapters(); }
};

// Turns null into a marker entry, so that a comparison tells "no list" from "a list without
// entries".
TMivStrings Names(const std::unique_ptr<TMivStrings>& list) { return list ? *list : TMivStrings{"<none>"}; }

TEST(Registry32, NoCardsGiveNone) {
    EXPECT_EQ(TMivRegistry32(0, std::make_shared<pf::RegistryTree>()).GetInactiveAdapters(), nullptr);
    NtTree empty;  // the cards key exists but lists no card
    EXPECT_EQ(empty.Scan(), nullptr);
}

TEST(Registry32, DisabledCardsInCardOrder) {
    NtTree t;
    t.Card("Aktiv", "{A}", "pci\\ven_8086&dev_100e", "PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086\\3&1&0&18");
    t.DisableCount("PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086\\3&1&0&18", 0);
    t.Card("Im Geraetemanager aus", "{B}", "pci\\ven_10ec&dev_8139", "PCI\\VEN_10EC&DEV_8139\\3&2");
    t.DisableCount("PCI\\VEN_10EC&DEV_8139\\3&2", 1);
    // This card has neither a DisableCount nor CSConfigFlags; missing values count as switched on.
    t.Card("Ohne HKCC-Schluessel", "{C}", "pci\\ven_1022&dev_2000", "PCI\\VEN_1022&DEV_2000\\3&3");
    t.Card("Im Hardwareprofil aus", "{D}", "pci\\ven_14e4&dev_1677", "PCI\\VEN_14E4&DEV_1677\\3&4");
    t.ConfigFlags("PCI\\VEN_14E4&DEV_1677\\3&4", 1);
    t.Card("Hardwareprofil an", "{E}", "pci\\ven_14e4&dev_1600", "PCI\\VEN_14E4&DEV_1600\\3&5");
    t.ConfigFlags("PCI\\VEN_14E4&DEV_1600\\3&5", 0);
    // Device ids match without regard to case; the instance id compares exactly.
    t.Card("Kleinbuchstaben", "{F}", "PCI\\VEN_ABCD&DEV_0001", "pci\\ven_abcd&dev_0001\\x");
    // The count is written under the upper-case path while the interface holds the lower-case one.
    // The card is still expected in the result, so opening a registry key ignores case as well.
    t.DisableCount("PCI\\VEN_ABCD&DEV_0001\\X", 1);
    t.Card("Andere Schreibung", "{g}", "pci\\ven_abcd&dev_0002", "PCI\\VEN_ABCD&DEV_0002\\Y");
    // This is the seventh card, so its class key is 0007. Overwriting the instance id with {G}
    // leaves it unequal to the service name {g}; the card finds no class key and stays out of the
    // result although its device has a DisableCount of 1.
    t.tree->SetString(RegistryRoot::LocalMachine, std::string(kClass) + "0007", "NetCfgInstanceId", "{G}");
    t.DisableCount("PCI\\VEN_ABCD&DEV_0002\\Y", 1);

    EXPECT_EQ(Names(t.Scan()), (TMivStrings{"Im Geraetemanager aus", "Im Hardwareprofil aus", "Kleinbuchstaben"}));
}

TEST(Registry32, IdenticalCardsAreJudgedByTheirOwnDevice) {
    // Two cards of one model: the id matches both instances. Each card's interface names it.
    NtTree named;
    // The subkeys cross over on purpose: {B} owns instance 1 and {A} owns instance 2. With
    // instance 2 disabled the answer must be Karte A; handing out the instances in order would
    // give Karte A instance 1, which is on. The "unused" instances that Card() adds match the
    // device id too, but name no card.
    named.Interface("first", "PCI\\VEN_8086&DEV_100E\\1", "{B}");
    named.Interface("second", "PCI\\VEN_8086&DEV_100E\\2", "{A}");
    named.Card("Karte A", "{A}", "pci\\ven_8086&dev_100e", "PCI\\VEN_8086&DEV_100E\\unused-A");
    named.Card("Karte B", "{B}", "pci\\ven_8086&dev_100e", "PCI\\VEN_8086&DEV_100E\\unused-B");
    named.DisableCount("PCI\\VEN_8086&DEV_100E\\2", 1);
    EXPECT_EQ(Names(named.Scan()), TMivStrings{"Karte A"});

    // Without such names, the cards take the instances in order.
    NtTree plain;
    plain.Card("Karte 1", "{1}", "pci\\ven_8086&dev_100e", "PCI\\VEN_8086&DEV_100E\\1");
    plain.Card("Karte 2", "{2}", "pci\\ven_8086&dev_100e", "PCI\\VEN_8086&DEV_100E\\2");
    plain.DisableCount("PCI\\VEN_8086&DEV_100E\\1", 1);
    EXPECT_EQ(Names(plain.Scan()), TMivStrings{"Karte 1"});
    // Swaps the disabled instance in the same tree. The answer has to move from Karte 1 to Karte
    // 2, which shows that the second card does not settle on the first match again.
    plain.DisableCount("PCI\\VEN_8086&DEV_100E\\1", 0);
    plain.DisableCount("PCI\\VEN_8086&DEV_100E\\2", 1);
    EXPECT_EQ(Names(plain.Scan()), TMivStrings{"Karte 2"});
}

TEST(Registry32, OddValuesAreSkipped) {
    NtTree t;
    // A count stored as text, flags stored as bytes: neither switches the card off.
    t.Card("Text", "{A}", "pci\\a", "PCI\\A\\1");
    t.tree->SetString(RegistryRoot::LocalMachine, std::string(kEnum) + "PCI\\A\\1\\Control", "DisableCount", "1");
    t.Card("Bytes", "{B}", "pci\\b", "PCI\\B\\1");
    t.tree->SetBinary(RegistryRoot::CurrentConfig, std::string(kEnum) + "PCI\\B\\1", "CSConfigFlags", std::string(4, '\x01'));
    // A card without a service name does not match a class key without an instance id.
    t.tree->SetString(RegistryRoot::LocalMachine, std::string(kCards) + "9", "Description", "Ohne Dienst");
    // Card 9 has no service name and class key 0099 has no instance id. If two missing values
    // counted as equal, the pair would lead to PCI\C\1, whose count is 1, and "Ohne Dienst" would
    // be reported.
    t.tree->SetString(RegistryRoot::LocalMachine, std::string(kClass) + "0099", "MatchingDeviceId", "pci\\c");
    t.Interface("c", "PCI\\C\\1");
    t.DisableCount("PCI\\C\\1", 1);
    // A card whose id matches no interface, and one without a device id.
    t.Card("Kein Geraet", "{D}", "pci\\none", "PCI\\OTHER\\1");
    // An empty id used as a prefix would fit any instance, and this card's own device is disabled,
    // so a scan without a check for the empty id would list it.
    t.Card("Ohne Kennung", "{E}", "", "PCI\\E\\1");
    t.DisableCount("PCI\\E\\1", 1);
    // An empty list and not null: cards were present, but none of them is switched off.
    EXPECT_EQ(Names(t.Scan()), TMivStrings{});
}

TEST(Registry32, TracesOnlyWithTheDebugFlag) {
    NtTree t;
    t.Card("Karte", "{A}", "pci\\ven_1&dev_2", "PCI\\VEN_1&DEV_2\\3");
    {
        // The inner block ends this catcher before the next one registers its own sink.
        DebugTexts debug;
        t.Scan(0);
        EXPECT_TRUE(debug.texts.empty());
    }
    DebugTexts debug;
    t.Scan(1);
    // Has() compares whole lines, so spelling and spacing must match what the scan writes. The
    // last line appears because the tree holds no Enum key for this device: neither DisableCount()
    // nor ConfigFlags() was called.
    for (const char* line : {"MAIN checking   : {A}", "Matched device id : pci\\ven_1&dev_2",
                             "Searching hardware device id for : pci\\ven_1&dev_2", "Copmparing with : PCI\\VEN_1&DEV_2\\3",
                             "Found hardware : PCI\\VEN_1&DEV_2\\3", "entering check device disabled for : PCI\\VEN_1&DEV_2\\3",
                             "Key NOT open  : \\System\\CurrentControlSet\\Enum\\PCI\\VEN_1&DEV_2\\3"})
        EXPECT_TRUE(debug.Has(line)) << line;
}

// A Windows 98 registry: a hardware profile, devices under Enum, their flags under HKCC.
struct Tree9x {
    std::shared_ptr<pf::RegistryTree> tree = std::make_shared<pf::RegistryTree>();
    // Without a profile the Config key still exists but has no subkey, so the test can separate a
    // missing profile from a missing key.
    explicit Tree9x(bool profile = true) {
        if (profile)
            tree->AddKey(RegistryRoot::LocalMachine, "Config\\0001");
        else
            tree->AddKey(RegistryRoot::LocalMachine, "Config");
    }
    void Device(const std::string& path, const std::string& cls, const std::string& description) {
        tree->SetString(RegistryRoot::LocalMachine, "Enum\\" + path, "Class", cls);
        tree->SetString(RegistryRoot::LocalMachine, "Enum\\" + path, "DeviceDesc", description);
    }
    void Flags(const std::string& path, const std::string& bytes) {
        tree->SetBinary(RegistryRoot::CurrentConfig, "Enum\\" + path, "CSConfigFlags", bytes);
    }
    std::unique_ptr<TMivStrings> Scan(std::int32_t debug = 0) const { return TMivRegistry9x(debug, tree).GetInactiveAdapters(); }
};

// The length argument keeps the zero bytes. Without it the constructor would stop at the first
// one, leaving kOn empty and kOff a single byte long.
const std::string kOn("\x00\x00\x00\x00", 4);
const std::string kOff("\x01\x00\x00\x00", 4);

TEST(Registry9x, SwitchedOffDevicesInWalkOrder) {
    Tree9x t;
    t.Device("PCI\\VEN_10EC&DEV_8139\\BUS_00&DEV_0B", "Net", "Realtek aus");
    t.Flags("PCI\\VEN_10EC&DEV_8139\\BUS_00&DEV_0B", kOff);
    t.Device("PCI\\VEN_8086&DEV_1229\\BUS_00&DEV_0C", "net", "Intel an");
    t.Flags("PCI\\VEN_8086&DEV_1229\\BUS_00&DEV_0C", kOn);
    t.Device("PCI\\VEN_1&DEV_1\\A", "NET", "Ohne Flags");
    // The key exists under CurrentConfig but holds no CSConfigFlags; the next device has no key
    // there at all. Both count as switched on.
    t.tree->AddKey(RegistryRoot::CurrentConfig, "Enum\\PCI\\VEN_1&DEV_1\\A");
    t.Device("PCI\\VEN_2&DEV_2\\A", "NET", "Ohne HKCC");  // no key under HKCC
    // The class must equal "Net" apart from case. "Network" only begins with it, so this device is
    // left out although its flags say off.
    t.Device("PCI\\VEN_3&DEV_3\\A", "Network", "Kein Netzwerkgeraet");
    t.Flags("PCI\\VEN_3&DEV_3\\A", kOff);
    t.Device("ISAPNP\\X\\1", "Net", "Doppelt");
    t.Flags("ISAPNP\\X\\1", kOff);
    t.Device("ISAPNP\\X\\2", "Net", "Doppelt");
    // One byte is enough, and it need not be 1: 0x80 is not zero, so the device is off.
    t.Flags("ISAPNP\\X\\2", std::string("\x80", 1));
    t.Device("Root\\Net\\0000", "Net", "Ganz hinten");
    t.Flags("Root\\Net\\0000", kOff);

    TMivRegistry9x reader(0, t.tree);
    // Seven of the eight devices are of class Net, whatever their flags say. Four of them are off,
    // and the two with the same description are both listed, because duplicates are kept.
    EXPECT_EQ(reader.NetDeviceKeys().size(), 7u);
    EXPECT_EQ(Names(reader.GetInactiveAdapters()), (TMivStrings{"Realtek aus", "Doppelt", "Doppelt", "Ganz hinten"}));
}

TEST(Registry9x, NoneWithoutProfileOrNetworkDevice) {
    Tree9x noProfile(false);
    noProfile.Device("PCI\\A\\1", "Net", "Karte");
    noProfile.Flags("PCI\\A\\1", kOff);
    // The card is switched off, yet without a profile the scan gives null and not a list.
    EXPECT_EQ(noProfile.Scan(), nullptr);

    Tree9x noDevices;
    noDevices.Device("PCI\\A\\1", "Display", "Grafik");
    EXPECT_EQ(noDevices.Scan(), nullptr);
    EXPECT_EQ(TMivRegistry9x(0, std::make_shared<pf::RegistryTree>()).GetInactiveAdapters(), nullptr);
}

TEST(Registry9x, FlagsOfOtherKindsAndEmptyOnesSwitchNothingOff) {
    Tree9x t;
    t.Device("PCI\\I\\1", "Net", "Ganzzahl");
    t.tree->SetInteger(RegistryRoot::CurrentConfig, "Enum\\PCI\\I\\1", "CSConfigFlags", 1);
    t.Device("PCI\\E\\1", "Net", "Leer");
    t.Flags("PCI\\E\\1", "");
    t.Device("PCI\\S\\1", "Net", "Text");
    t.tree->SetString(RegistryRoot::CurrentConfig, "Enum\\PCI\\S\\1", "CSConfigFlags", "1");
    // Comes last in the tree, so finding it shows that the odd values before it did not end the
    // walk.
    t.Device("PCI\\Z\\1", "Net", "Danach");
    t.Flags("PCI\\Z\\1", kOff);

    DebugTexts debug;
    EXPECT_EQ(Names(t.Scan(1)), TMivStrings{"Danach"});
    EXPECT_TRUE(debug.Has("Registry9x::Integer Wert : 1"));
    EXPECT_TRUE(debug.Has("Registry9x::Registry : unexpected datatype"));
    EXPECT_TRUE(debug.Has("Registry9x::Inactive found : Danach"));
    // The empty value is known as binary and read no further.
    EXPECT_EQ(std::count(debug.texts.begin(), debug.texts.end(), "Registry9x::Aaaa - ist binary"), 2);
    // Two values are binary, the empty one and kOff, but only kOff has content to trace, hence one
    // such line.
    EXPECT_EQ(std::count_if(debug.texts.begin(), debug.texts.end(),
                            [](const std::string& s) { return s.rfind("Registry9x::CSConfigFlags : ", 0) == 0; }),
              1);
    // PCI has four subkeys here: I, E, S and Z.
    EXPECT_TRUE(debug.Has("Registry9x::number of subkes 4"));
    EXPECT_TRUE(debug.Has("Registry9x::class for key  Net / \\Enum\\PCI\\I\\1"));
}

TEST(Registry9x, TheWalkIsBounded) {
    Tree9x t;
    // A network device below another one is found too; one deeper than any device tree is not.
    t.Device("PCI\\A", "Net", "Oben");
    t.Device("PCI\\A\\B", "Net", "Darunter");
    std::string deep = "Deep";
    // Builds Deep\L0\L1 up to \L39, which is 41 levels below Enum. The test fixes no exact limit,
    // only that two levels are reached and 41 are not.
    for (int i = 0; i < 40; ++i) deep += "\\L" + std::to_string(i);
    t.Device(deep, "Net", "Zu tief");
    TMivRegistry9x reader(0, t.tree);
    EXPECT_EQ(reader.NetDeviceKeys(), (TMivStrings{"\\Enum\\PCI\\A", "\\Enum\\PCI\\A\\B"}));
}

// The real view: a network namespace with one interface down and one up, and a controller
// without an interface in a fixture tree beside the namespace's own sysfs.
TEST(RegistryScans, TheRealViewFindsDownInterfacesAndBareControllers) {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    ASSERT_TRUE(ns.AddDummy("mivdown0"));
    ASSERT_TRUE(ns.Ip({"link", "set", "mivdown0", "down"}));
    ASSERT_TRUE(ns.AddDummy("mivup0"));

    mivtest::TempFolders folders("miv-realview", {}, false);
    const mivtest::SysfsFixture fixture(folders.Root() + "/root");
    ASSERT_TRUE(fixture.MakeFolder("sys") && fixture.MakeFolder("../mnt"));
    // The link resolves from its own folder, root/sys, so ../../mnt is the mnt folder beside root.
    // It leads nowhere until the child mounts sysfs there. That way the interfaces come from the
    // real sysfs while the PCI devices come from the fixture.
    ASSERT_TRUE(fixture.Link("sys/class", "../../mnt/class"));
    ASSERT_TRUE(fixture.AddPciDevice("0000:42:00.0", 0x8086, 0x100e, 0x020000));
    const std::string out = folders.Root() + "/found";

    // sysfs shows the interfaces of the namespace it is mounted from: mount one there, in a
    // mount namespace of the child's own.
    const int code = ns.RunInChild([&] {
        // Making all mounts private comes before the sysfs mount; otherwise the new mount could
        // spread to the mount namespace the child came from. The numbers 2 to 5 returned from here
        // on tell the parent which step failed.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
        if (mount("sysfs", (folders.Root() + "/mnt").c_str(), "sysfs", MS_RDONLY, nullptr) != 0) return 3;
        pf::SystemFactsRoots roots;
        roots.sys = fixture.Sys();
        pf::SetSystemFactsRootsForTest(&roots);
        // The file lives inside the lambda, so it is flushed and closed when the lambda returns,
        // before the parent reads it.
        std::ofstream file(out);
        // With no tree argument the reader takes the real view, so the roots must be set before
        // this point.
        const auto nt = TMivRegistry32(0).GetInactiveAdapters();
        const auto win9x = TMivRegistry9x(0).GetInactiveAdapters();
        for (const auto* list : {nt.get(), win9x.get()}) {
            if (!list) return 4;
            for (const std::string& name : *list) file << name << "\n";
            file << "--\n";
        }
        return file ? 0 : 5;
    });
    ASSERT_EQ(code, 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bare = "(0000:42:00.0)";
    // Both scans see the same: the down interface and the bare controller, nothing else.
    std::vector<std::string> blocks;
    std::string all = text.str();
    // Takes the text before each "--" line and then erases it together with the three characters
    // of the mark: "a\n--\nb\n--\n" gives the blocks "a\n" and "b\n".
    for (std::size_t cut; (cut = all.find("--\n")) != std::string::npos; all.erase(0, cut + 3)) blocks.push_back(all.substr(0, cut));
    ASSERT_EQ(blocks.size(), 2u) << text.str();
    for (const std::string& block : blocks) {
        EXPECT_EQ(block.rfind("mivdown0\n", 0), 0u) << block;
        EXPECT_NE(block.find(bare), std::string::npos) << block;
        EXPECT_EQ(block.find("mivup0"), std::string::npos) << block;
        // Two line ends mean two names, which also rules out the loopback interface that a network
        // namespace has.
        EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 2) << block;
    }
}

}  // namespace
