#pragma once
// The compiler of the modem-detection command trees: a readable tree source (see
// engine/ModemTrees/README.md) becomes a scrambled .DAT file that MatchTree loads, and a .DAT file
// becomes source text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mdtree {

struct SourceNode {
    std::string match;
    std::string command;
    std::string result;
    std::uint16_t number = 0;
    int line = 0;
    // The nodes that test this node's reply: the first is its command link, each further one the
    // response link of the one before.
    std::vector<SourceNode> children;
};

struct SourceTree {
    std::uint32_t header[3] = {0, 0, 0};
    // The root and its alternatives (the root's response chain).
    std::vector<SourceNode> nodes;
};

// Parses tree source; false with "line N: why" in `error`.
bool ParseTree(const std::string& text, SourceTree* tree, std::string* error);

// The file image, scrambled; empty with the reason in `error` when it cannot be written (or when
// the engine would not load it back whole).
std::vector<std::uint8_t> BuildImage(const SourceTree& tree, std::string* error);

// The source text of a file image; false with the reason when the engine does not load it.
bool DescribeImage(const std::uint8_t* image, std::size_t size, std::string* text, std::string* error);

// A text in the source's quoting: \r \n \t \\ \" and \xHH for other control bytes.
std::string Quote(const std::string& text);

}  // namespace mdtree
