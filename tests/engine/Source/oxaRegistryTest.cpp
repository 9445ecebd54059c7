/*
 * Checks OXARegistry, which keeps a current key and reads, writes and searches from it, against a
 * registry kept in a temporary folder. SetUp points the environment at a new folder and Fill
 * writes the tree through the lower-level Key interface, which the tests also use to confirm what
 * OXARegistry did. A search is begun with a FindFirst call and carried on with FindNext; each
 * match becomes the current key, so later calls with a null path act on the key just found. Failed
 * searches leave the current key alone.
 */
#include "oxaRegistry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_folders.h"

namespace fs = std::filesystem;
using pf::registry::Key;
using pf::registry::Root;
using pf::registry::Status;

namespace {

// Handed-back buffers, freed at the end of the scope.
struct Buffer {
    // Null means that nothing was handed back; text() gives that case a text of its own, so it
    // can't pass for an empty value.
    char* p = nullptr;
    ~Buffer() { OXARegistry::FreeBuffer(p); }
    std::string text() const { return p ? std::string(p) : std::string("<none>"); }
};

struct Value {
    const char* key;
    const char* name;
    std::string text;
};

class OXARegistryTest : public ::testing::Test {
protected:
    // As a member it is built before SetUp changes the variable and destroyed after TearDown, so
    // it spans the whole change.
    mivtest::SavedEnvironment m_savedEnv{"MIV_REGISTRY_MACHINE_DIR"};
    void SetUp() override {
        char pattern[] = "/tmp/miv-oxareg-XXXXXX";
        // mkdtemp writes the name it chose over the X's, so the pattern must be a writable array.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        ::setenv("MIV_REGISTRY_MACHINE_DIR", m_folder.c_str(), 1);
        // The keys are made in this order, which is their enumeration order.
        Fill({
            {"Enum\\Root\\ACPI\\A", "FriendlyName", "Modem X"},
            {"Enum\\Root\\ACPI\\A", "PortName", "COM1"},
            {"Enum\\Root\\ACPI\\B", "FriendlyName", "Modem Y"},
            {"Enum\\Root\\ACPI\\B", "PortName", "COM3"},
            {"Enum\\Root\\PCI\\C", "FriendlyName", "Modem X"},
            {"Enum\\Root\\PCI\\C", "Port", "COM3"},
            {"Enum\\Root\\PCI\\C\\Child", "FriendlyName", "Modem X"},
            {"Enum\\Root\\PCI\\C\\Child", "PortName", "COM9"},
            {"Enum\\USB\\D", "FriendlyName", "Modem X"},
            {"Enum\\USB\\D", "Attached", "COM3"},
            {"Class\\Net\\0000", "DriverDesc", "Dial-Up Adapter"},
            {"Class\\Net\\0000", "IPMTU", "1500"},
            {"Class\\Net\\0001", "DriverDesc", "Dial-Up Adapter"},
            {"Class\\Net\\0001", "IPMTU", "576"},
            {"Ports\\P1", "Long", std::string(300, 'L')},
            {"Ports\\P1", "Empty", ""},
            {"Ports\\P1", "PortName", "COM3"},
            {"Ports\\P1", "Other", "COM3"},
            {"Ports\\P2", "PortName", "COM3"},
            {"Ports\\P3", "PortName", "COM4"},
        });
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Writes the values in list order. A key listed twice, as Class\Net\0000 is for its two
    // values, is simply opened again by Create.
    static void Fill(const std::vector<Value>& values) {
        Key root = Key::RootKey(Root::LocalMachine);
        for (const Value& v : values) {
            Key key;
            ASSERT_EQ(root.Create(v.key, &key), Status::Ok);
            ASSERT_EQ(key.SetValue(v.name, pf::registry::kTypeString, v.text + std::string(1, '\0')), Status::Ok);
        }
    }

    // The path of the current key, read back through a value each fixture key holds.
    static std::string Read(OXARegistry& registry, const char* name) {
        Buffer data;
        std::uint32_t type = 0;
        // A null path reads from the current key, which makes this a probe for where the registry
        // object stands.
        if (registry.ReadValue(nullptr, name, &type, &data.p) != OXAResult_NoError) return "<unreadable>";
        return data.text();
    }

    // Opens the path from the root and compares the keys themselves, not their names. An empty
    // path stands for the root, and a path that doesn't open gives false.
    static bool IsCurrent(OXARegistry& registry, const char* path) {
        Key key;
        return Key::RootKey(Root::LocalMachine).Open(path, &key) == Status::Ok &&
               registry.GetCurrentKey().SameKey(key);
    }

    fs::path m_folder;
};

TEST_F(OXARegistryTest, ReadsAndWritesSingleValues) {
    OXARegistry registry(Root::LocalMachine);
    Buffer data;
    std::uint32_t type = 0;
    ASSERT_EQ(registry.ReadValue("Class\\Net\\0001", "IPMTU", &type, &data.p), OXAResult_NoError);
    EXPECT_EQ(type, pf::registry::kTypeString);
    EXPECT_EQ(data.text(), "576");
    // The text takes 3 bytes and the other 253 must be zero, 256 together.
    EXPECT_EQ(std::vector<char>(data.p + 3, data.p + OXARegistry::kBufferSize), std::vector<char>(253, '\0'))
        << "a zero-filled 256-byte buffer";

    // A value longer than 255 bytes cannot be read, and no buffer is handed back.
    Buffer none;
    EXPECT_EQ(registry.ReadValue("Ports\\P1", "Long", &type, &none.p), OXAResult_Error);
    EXPECT_EQ(none.p, nullptr);
    // 255 bytes fit.
    Key root = Key::RootKey(Root::LocalMachine);
    ASSERT_EQ(root.SetValue("Fits", pf::registry::kTypeBinary, std::string(255, 'f')), Status::Ok);
    Buffer fits;
    // The null path still means the root here: reads with a path don't move the current key, while
    // WriteValue further down does.
    ASSERT_EQ(registry.ReadValue(nullptr, "Fits", &type, &fits.p), OXAResult_NoError);
    // Binary data brings no zero of its own, so the 256th byte of the buffer is what ends this
    // text.
    EXPECT_EQ(std::string(fits.p), std::string(255, 'f'));
    EXPECT_EQ(registry.ReadValue("No\\Such\\Key", "IPMTU", &type, &none.p), OXAResult_Error);
    EXPECT_EQ(registry.ReadValue("Class", "NoSuchValue", &type, &none.p), OXAResult_Error);
    EXPECT_EQ(none.p, nullptr);

    // A text is written with its terminating zero; every other type as 4 bytes.
    ASSERT_EQ(registry.WriteValue("Class\\Net\\0000", pf::registry::kTypeString, "Text", "abcd"), OXAResult_NoError);
    const std::uint32_t number = 0x11223344;
    // Eight bytes are offered, and the size check below expects four of them to be stored.
    const char wide[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(registry.WriteValue(nullptr, pf::registry::kTypeDword, "Number", &number), OXAResult_NoError);
    ASSERT_EQ(registry.WriteValue(nullptr, pf::registry::kTypeBinary, "Wide", wide), OXAResult_NoError);
    EXPECT_TRUE(IsCurrent(registry, "Class\\Net\\0000")) << "the key written to became current";
    Key written;
    ASSERT_EQ(root.Open("Class\\Net\\0000", &written), Status::Ok);
    std::string bytes;
    ASSERT_EQ(written.QueryValue("Text", &type, &bytes), Status::Ok);
    EXPECT_EQ(bytes, std::string("abcd\0", 5));
    ASSERT_EQ(written.QueryValue("Number", &type, &bytes), Status::Ok);
    EXPECT_EQ(type, pf::registry::kTypeDword);
    // The number is stored as it lies in memory, lowest byte first on a little-endian machine.
    EXPECT_EQ(bytes, std::string("\x44\x33\x22\x11", 4));
    ASSERT_EQ(written.QueryValue("Wide", &type, &bytes), Status::Ok);
    EXPECT_EQ(bytes.size(), 4u);
}

TEST_F(OXARegistryTest, WriteValueMovesToTheKeyItOpened) {
    OXARegistry registry(Root::LocalMachine);
    // A key that does not open changes nothing.
    EXPECT_EQ(registry.WriteValue("No\\Such", pf::registry::kTypeString, "v", "x"), OXAResult_Error);
    EXPECT_TRUE(IsCurrent(registry, ""));
    // A key that opens becomes current even when the value cannot be set.
    const std::string huge(pf::registry::kMaxValueSize + 10, 'h');
    EXPECT_EQ(registry.WriteValue("Ports\\P2", pf::registry::kTypeString, "Huge", huge.c_str()), OXAResult_Error);
    EXPECT_TRUE(IsCurrent(registry, "Ports\\P2"));
    EXPECT_EQ(Read(registry, "PortName"), "COM3");

    EXPECT_FALSE(registry.KeyExists("New\\Key"));
    // The path is taken from the current key, so this makes Ports\P2\New\Key and moves there;
    // KeyExists with null then asks about that key.
    ASSERT_EQ(registry.CreateKey("New\\Key"), OXAResult_NoError);
    EXPECT_TRUE(IsCurrent(registry, "Ports\\P2\\New\\Key"));
    EXPECT_TRUE(registry.KeyExists(nullptr));
    // Two backslashes in a row leave an empty part in the path, which is refused.
    EXPECT_EQ(registry.CreateKey(std::string("bad\\\\name").c_str()), OXAResult_Error);
}

TEST_F(OXARegistryTest, MatchSearchGoesDepthFirstInCreationOrder) {
    OXARegistry registry(Root::LocalMachine);
    std::uint32_t type = 0;
    // Two siblings hold the name and text: the first one made is found, and reads follow it.
    ASSERT_EQ(registry.FindFirstValueMatch("Class\\Net", "DriverDesc", &type, "Dial-Up Adapter"), OXAResult_NoError);
    EXPECT_EQ(type, pf::registry::kTypeString);
    EXPECT_EQ(Read(registry, "IPMTU"), "1500");

    // Every key with that friendly name, each once: a key before its subkeys, subkeys before
    // the key's later siblings.
    OXARegistry modems(Root::LocalMachine);
    ASSERT_EQ(modems.FindFirstValueMatch("Enum", "FriendlyName", &type, "Modem X"), OXAResult_NoError);
    std::vector<std::string> found{Read(modems, "PortName")};
    while (modems.FindNextValueMatch() == OXAResult_NoError) {
        // These keys are told apart by path, because C and D have no PortName to read.
        found.push_back(IsCurrent(modems, "Enum\\Root\\PCI\\C")       ? "C"
                        : IsCurrent(modems, "Enum\\Root\\PCI\\C\\Child") ? "Child"
                        : IsCurrent(modems, "Enum\\USB\\D")              ? "D"
                                                                         : "?");
    }
    // B is missing since its name is Modem Y. Child comes before D because C's subkeys are
    // finished before the search goes back up to reach USB.
    EXPECT_EQ(found, (std::vector<std::string>{"COM1", "C", "Child", "D"}));
    EXPECT_TRUE(IsCurrent(modems, "Enum\\USB\\D")) << "a failed search leaves the current key";
    EXPECT_EQ(modems.FindNextValueMatch(), OXAResult_Error) << "the search stays at its end";
}

TEST_F(OXARegistryTest, FindFirstStartsOverAndFindNextGoesOn) {
    Key enumKey;
    ASSERT_EQ(Key::RootKey(Root::LocalMachine).Open("Enum", &enumKey), Status::Ok);
    OXARegistry registry(enumKey);
    std::uint32_t type = 0;
    // The object starts at Enum, so a null path searches from there; after a match a null path
    // means the matched key.
    ASSERT_EQ(registry.FindFirstValueMatch(nullptr, "FriendlyName", &type, "Modem X"), OXAResult_NoError);
    EXPECT_TRUE(IsCurrent(registry, "Enum\\Root\\ACPI\\A"));
    ASSERT_EQ(registry.FindNextValueMatch(), OXAResult_NoError);
    EXPECT_TRUE(IsCurrent(registry, "Enum\\Root\\PCI\\C"));
    // A new search from the current key (C) starts with C itself: nothing of the old search's
    // place carries over.
    ASSERT_EQ(registry.FindFirstValueMatch(nullptr, "FriendlyName", &type, "Modem X"), OXAResult_NoError);
    EXPECT_TRUE(IsCurrent(registry, "Enum\\Root\\PCI\\C"));
    ASSERT_EQ(registry.FindNextValueMatch(), OXAResult_NoError);
    EXPECT_TRUE(IsCurrent(registry, "Enum\\Root\\PCI\\C\\Child"));
    EXPECT_EQ(Read(registry, "PortName"), "COM9");
    // The second search began at C, so it ends with C's subtree, though the first one, begun at
    // Enum, would have gone on to D.
    EXPECT_EQ(registry.FindNextValueMatch(), OXAResult_Error) << "D lies outside C";

    // The same search twice finds the same first match.
    OXARegistry twice(enumKey);
    ASSERT_EQ(twice.FindFirstValueMatch("USB", "FriendlyName", &type, "Modem X"), OXAResult_NoError);
    // The first search left D current, and a search looks at its starting key first, so D is found
    // again.
    ASSERT_EQ(twice.FindFirstValueMatch(nullptr, "FriendlyName", &type, "Modem X"), OXAResult_NoError);
    EXPECT_TRUE(IsCurrent(twice, "Enum\\USB\\D"));
}

TEST_F(OXARegistryTest, ValueSearchInsideAMatchKeepsBothSearches) {
    // As the telephony box finds a modem: keys by friendly name, then a port value in each.
    OXARegistry registry(Root::LocalMachine);
    std::uint32_t type = 0;
    std::vector<std::string> matches;
    OXAResult result = registry.FindFirstValueMatch("Enum", "FriendlyName", &type, "Modem X");
    while (result == OXAResult_NoError) {
        Buffer name;
        char wanted[] = "COM3";
        char* data = wanted;
        // name.p starts null, which asks for a value of any name, while data points to the text to
        // look for. This search starts at the key the outer one stands on, and the two keep
        // separate places; otherwise FindNextValueMatch below would go on from the wrong spot.
        if (registry.FindFirstValue(nullptr, &name.p, &type, &data) == OXAResult_NoError) {
            EXPECT_EQ(data, wanted) << "a wanted text is not handed back";
            matches.push_back(name.text());
        }
        result = registry.FindNextValueMatch();
    }
    // A: none; C: "Port"; Child: none (COM9); D: "Attached".
    EXPECT_EQ(matches, (std::vector<std::string>{"Port", "Attached"}));
}

TEST_F(OXARegistryTest, AnyNameSearchFindsTheFirstValueWithTheText) {
    OXARegistry registry(Root::LocalMachine);
    std::uint32_t type = 0;
    Buffer name;
    char wanted[] = "COM3";
    char* data = wanted;
    // P1's first value is too long to read, and is passed over.
    ASSERT_EQ(registry.FindFirstValue("Ports", &name.p, &type, &data), OXAResult_NoError);
    EXPECT_EQ(name.text(), "PortName");
    EXPECT_TRUE(IsCurrent(registry, "Ports\\P1"));
    // The search goes on with the name it found.
    ASSERT_EQ(registry.FindNextValue(&type, &data), OXAResult_NoError);
    // P1 also holds COM3 under Other, but the search now wants PortName, so it passes on to P2. P3
    // has COM4, which ends it.
    EXPECT_TRUE(IsCurrent(registry, "Ports\\P2"));
    EXPECT_EQ(registry.FindNextValue(&type, &data), OXAResult_Error);
    EXPECT_TRUE(IsCurrent(registry, "Ports\\P2"));

    // Without a name or text the first readable value matches; its text comes back when it
    // has one.
    OXARegistry fresh(Root::LocalMachine);
    Buffer anyName, anyData;
    // P1's values are tried in the order they were written: Long is too big to read, so Empty is
    // the first match.
    ASSERT_EQ(fresh.FindFirstValue("Ports", &anyName.p, &type, &anyData.p), OXAResult_NoError);
    EXPECT_EQ(anyName.text(), "Empty");
    EXPECT_EQ(anyData.p, nullptr) << "an empty text is not handed back";
    Buffer namedData;
    char portName[] = "PortName";
    // nameIn points to a local array, so it isn't wrapped in a Buffer, which would try to free it.
    char* nameIn = portName;
    OXARegistry byName(Root::LocalMachine);
    ASSERT_EQ(byName.FindFirstValue("Ports", &nameIn, &type, &namedData.p), OXAResult_NoError);
    EXPECT_EQ(nameIn, portName) << "a given name is not replaced";
    EXPECT_EQ(namedData.text(), "COM3");
    Buffer next;
    // No text was asked for, so PortName alone decides, and P1, P2 and P3 match in turn.
    ASSERT_EQ(byName.FindNextValue(&type, &next.p), OXAResult_NoError);
    EXPECT_EQ(next.text(), "COM3");
    Buffer last;
    ASSERT_EQ(byName.FindNextValue(&type, &last.p), OXAResult_NoError);
    EXPECT_EQ(last.text(), "COM4");
    EXPECT_TRUE(IsCurrent(byName, "Ports\\P3"));
}

TEST_F(OXARegistryTest, ASearchUnderAMissingKeyChangesNothing) {
    OXARegistry registry(Root::LocalMachine);
    // The key exists already; CreateKey opens it and makes it current.
    ASSERT_EQ(registry.CreateKey("Ports"), OXAResult_NoError);
    std::uint32_t type = 0;
    EXPECT_EQ(registry.FindFirstValueMatch("No\\Such", "PortName", &type, "COM3"), OXAResult_Error);
    EXPECT_TRUE(IsCurrent(registry, "Ports"));
    Buffer name, data;
    EXPECT_EQ(registry.FindFirstValue("Missing", &name.p, &type, &data.p), OXAResult_Error);
    EXPECT_EQ(name.p, nullptr);
    EXPECT_TRUE(IsCurrent(registry, "Ports"));
    // Neither failed search left anything to go on with.
    EXPECT_EQ(registry.FindNextValueMatch(), OXAResult_Error);
    EXPECT_EQ(registry.FindNextValue(&type, &data.p), OXAResult_Error);
}

TEST_F(OXARegistryTest, SearchesHoldTheirKeysWhileTheTreeChanges) {
    OXARegistry registry(Root::LocalMachine);
    std::uint32_t type = 0;
    ASSERT_EQ(registry.FindFirstValueMatch("Enum", "FriendlyName", &type, "Modem X"), OXAResult_NoError);
    // The key a search stands on goes away: reading it fails, the search goes on.
    ASSERT_EQ(Key::RootKey(Root::LocalMachine).DeleteTree("Enum\\Root\\ACPI\\A"), Status::Ok);
    EXPECT_EQ(Read(registry, "PortName"), "<unreadable>");
    // A is gone but the search kept its place: B doesn't match, and C is next.
    ASSERT_EQ(registry.FindNextValueMatch(), OXAResult_NoError);
    EXPECT_TRUE(IsCurrent(registry, "Enum\\Root\\PCI\\C"));
}

}  // namespace
