// The command-tree compiler: sources it refuses, and the round trip source -> file -> source.
#include "tools/mdtree/mdtree_compiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The images are compared, not the texts: DescribeImage may lay out its text differently from the
// source, as long as it compiles to the same bytes.
TEST(MdTree, ASourceRoundTripsThroughItsFile) {
    // The raw string hands the backslashes to ParseTree as written. Four spaces of indentation
    // make a child, so the first node gets two children and the first of those gets one of its
    // own.
    const std::string source = R"(header 1 2 3000
send "ATI0\r"
    match "a\"b\\c" send "ATI3\r" number 9
        match "\x01tab\there" result "R1\r\n"
    result "fallback"
match "second"
)";
    mdtree::SourceTree tree;
    std::string error;
    ASSERT_TRUE(mdtree::ParseTree(source, &tree, &error)) << error;
    ASSERT_EQ(2u, tree.nodes.size());
    EXPECT_EQ(3000u, tree.header[2]);
    ASSERT_EQ(2u, tree.nodes[0].children.size());
    EXPECT_EQ("a\"b\\c", tree.nodes[0].children[0].match);
    EXPECT_EQ(9, tree.nodes[0].children[0].number);
    // In this C++ literal \x01 ends at the t, which is no hex digit: the text is byte 1, the
    // letters tab, a tab character and here.
    EXPECT_EQ("\x01tab\there", tree.nodes[0].children[0].children[0].match);

    const std::vector<std::uint8_t> image = mdtree::BuildImage(tree, &error);
    ASSERT_FALSE(image.empty()) << error;
    std::string text;
    ASSERT_TRUE(mdtree::DescribeImage(image.data(), image.size(), &text, &error)) << error;
    mdtree::SourceTree again;
    ASSERT_TRUE(mdtree::ParseTree(text, &again, &error)) << error << "\n" << text;
    EXPECT_EQ(image, mdtree::BuildImage(again, &error)) << text;
}

TEST(MdTree, SourcesItRefusesNameTheLine) {
    // A doubled backslash stays an escape for ParseTree to read, while \n and \t are real line
    // breaks and tabs already.
    const std::pair<const char*, const char*> cases[] = {
        {"", "the tree has no node"},
        {"send \"AT\\r\" result \"x\"\n", "line 1: a node sends a command or gives a result, not both"},
        {"match \"a\"\n\tmatch \"b\"\n", "line 2: tabs"},
        {"    match \"a\"\n", "line 1: indented with no node above it"},
        {"match \"a\"\n        match \"b\"\n    match \"c\"\n", "line 3: the indentation matches no open level"},
        {"match \"unterminated\n", "line 1: unterminated text"},
        {"match \"\\x0\"\n", "line 1: \\x needs two hex digits"},
        {"match \"\\x00\"\n", "line 1: a text cannot hold a zero byte"},
        {"match ok\n", "line 1: match takes a quoted text"},
        {"number 70000\n", "line 1: number takes 0 to 65535"},
        {"colour \"red\"\n", "line 1: unknown key colour"},
        {"match \"a\" match \"b\"\n", "line 1: match given twice"},
        {"match \"a\"\nheader 0 0 0\n", "line 2: one header line"},
    };
    for (const auto& [source, why] : cases) {
        mdtree::SourceTree tree;
        std::string error;
        EXPECT_FALSE(mdtree::ParseTree(source, &tree, &error)) << source;
        // A search from position 0 can match only at the start, so the message must begin with the
        // reason but may go on after it.
        EXPECT_EQ(0u, error.rfind(why, 0)) << source << " -> " << error;
    }
    mdtree::SourceTree tree;
    std::string error;
    // One character more than the limit.
    EXPECT_FALSE(mdtree::ParseTree("match \"" + std::string(256, 'x') + "\"\n", &tree, &error));
    EXPECT_NE(std::string::npos, error.find("longer than 255")) << error;
}

}  // namespace
