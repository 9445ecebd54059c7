// The read-only registry view the adapter scans read.
#include <gtest/gtest.h>

#include "platform/system/registry_view.h"

namespace {

using pf::RegistryRoot;
using pf::RegistryType;

// All three paths lead into one "System" key: letter case, a leading backslash, a doubled one and
// a trailing one make no difference. Each child keeps the spelling it was created with.
TEST(RegistryView, NamesMatchWithoutCaseAndListInCreationOrder) {
    auto tree = std::make_shared<pf::RegistryTree>();
    ASSERT_TRUE(tree->SetString(RegistryRoot::LocalMachine, "\\System\\Zeta", "Name", "z"));
    ASSERT_TRUE(tree->SetString(RegistryRoot::LocalMachine, "SYSTEM\\alpha", "Name", "a"));
    ASSERT_TRUE(tree->SetString(RegistryRoot::LocalMachine, "system\\\\Mid\\", "NAME", "m"));

    pf::RegistryReader reader(tree);
    ASSERT_TRUE(reader.OpenKeyReadOnly("\\SYSTEM"));
    // Neither sorted nor folded to one case: the list repeats the order of the three calls above.
    EXPECT_EQ(reader.GetKeyNames(), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));
    ASSERT_TRUE(reader.OpenKeyReadOnly("\\system\\ZETA"));
    EXPECT_EQ(reader.ReadString("name"), "z");
    ASSERT_TRUE(reader.OpenKeyReadOnly("System\\mid"));
    EXPECT_EQ(reader.ReadString("Name"), "m");  // one value, replaced in place
    EXPECT_FALSE(reader.HasSubKeys());
}

TEST(RegistryView, RootsAreApart) {
    auto tree = std::make_shared<pf::RegistryTree>();
    tree->SetInteger(RegistryRoot::CurrentConfig, "\\Enum\\X", "CSConfigFlags", 1);
    pf::RegistryReader reader(tree);
    // A new reader starts at LocalMachine, so a key that exists only under CurrentConfig isn't
    // found, and the failed open leaves no key open.
    EXPECT_FALSE(reader.OpenKeyReadOnly("\\Enum\\X"));
    EXPECT_FALSE(reader.KeyOpen());
    reader.SetRootKey(RegistryRoot::CurrentConfig);
    ASSERT_TRUE(reader.OpenKeyReadOnly("\\Enum\\X"));
    reader.SetRootKey(RegistryRoot::LocalMachine);  // closes the key
    EXPECT_FALSE(reader.KeyOpen());
    // Asking a reader without an open key is allowed and answers false.
    EXPECT_FALSE(reader.ValueExists("CSConfigFlags"));
}

TEST(RegistryView, ValuesOfAnotherKindReadAsMissing) {
    auto tree = std::make_shared<pf::RegistryTree>();
    const char* key = "\\K";
    // The explicit length 5 keeps the zero byte inside the text; from the plain literal only "ab"
    // would arrive. The size reported below is 6, the five stored bytes and a closing zero.
    tree->SetString(RegistryRoot::LocalMachine, key, "Text", std::string("ab\0cd", 5));
    tree->SetInteger(RegistryRoot::LocalMachine, key, "Number", -7);
    tree->SetBinary(RegistryRoot::LocalMachine, key, "Bytes", std::string("\x01\x02\x03", 3));
    tree->SetBinary(RegistryRoot::LocalMachine, key, "Empty", "");
    pf::RegistryValue other;
    other.type = RegistryType::Other;
    other.bytes = "a\0b\0";
    tree->SetValue(RegistryRoot::LocalMachine, key, "Multi", other);

    pf::RegistryReader reader(tree);
    ASSERT_TRUE(reader.OpenKeyReadOnly(key));
    EXPECT_EQ(reader.ReadString("Text"), "ab");  // up to the first zero byte
    EXPECT_EQ(reader.GetDataSize("Text"), 6u);
    EXPECT_EQ(reader.ReadInteger("Number"), -7);
    EXPECT_EQ(reader.GetDataSize("Number"), 4u);
    EXPECT_EQ(reader.GetDataType("Multi"), RegistryType::Other);
    EXPECT_EQ(reader.GetDataType("Nothing"), RegistryType::None);

    // Nothing is converted between kinds. Each reader answers with its own form of "missing": an
    // empty string, nullopt or a count of 0.
    EXPECT_EQ(reader.ReadString("Number"), "");
    EXPECT_EQ(reader.ReadInteger("Text"), std::nullopt);
    EXPECT_EQ(reader.ReadInteger("Bytes"), std::nullopt);
    // The 0xEE bytes are markers: after a read of two bytes the third must still hold its marker.
    unsigned char buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(reader.ReadBinaryData("Text", buffer, sizeof buffer), 0u);
    EXPECT_EQ(reader.ReadBinaryData("Bytes", buffer, 2), 2u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(buffer[2], 0xEE);  // no byte past the size asked for
    // The Empty value exists with no data, so a size of 0 doesn't prove that a value is missing.
    EXPECT_EQ(reader.GetDataSize("Empty"), 0u);
    EXPECT_EQ(reader.ReadBinaryData("Empty", buffer, sizeof buffer), 0u);
}

// AddKey reports a refused name with a null pointer and SetString with false, so callers have to
// check the result before using the key.
TEST(RegistryView, RefusesNamesThatCannotBeKeys) {
    pf::RegistryTree tree;
    EXPECT_EQ(tree.AddKey(RegistryRoot::LocalMachine, std::string("a\nb")), nullptr);
    EXPECT_EQ(tree.AddKey(RegistryRoot::LocalMachine, std::string(256, 'x')), nullptr);
    // 255 characters is the longest key name accepted; the line above is one over.
    EXPECT_NE(tree.AddKey(RegistryRoot::LocalMachine, std::string(255, 'x')), nullptr);
    EXPECT_FALSE(tree.SetString(RegistryRoot::LocalMachine, "ok", std::string("v\x01"), "x"));
    // An empty value name is valid and stands for the key's default value, unlike a name with a
    // control character.
    EXPECT_TRUE(tree.SetString(RegistryRoot::LocalMachine, "ok", "", "default value"));
    EXPECT_EQ(tree.Find(RegistryRoot::LocalMachine, "a\nb"), nullptr);
    // The empty path and a lone backslash both mean the root itself.
    EXPECT_EQ(tree.Find(RegistryRoot::LocalMachine, ""), tree.Find(RegistryRoot::LocalMachine, "\\"));
}

}  // namespace
