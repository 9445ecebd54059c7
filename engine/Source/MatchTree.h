#pragma once
// Command trees of the modem detection: each tree lives in a data file of its own (.DAT) that
// holds three header words and the tree's nodes as consecutive tagged records, in pre-order (a
// node, then its command-link subtree, then its response-link subtree). The files are stored
// scrambled: every complete little-endian 32-bit word is XORed with one key.
#include <cstddef>
#include <cstdint>

#include "TaggedRecordCodec.h"

// The key the program and its data files share (tools/mdtree writes the files with it). It is
// part of the file format, not a secret: it keeps unscrambled source files out, nothing more.
inline constexpr std::uint32_t kMatchTreeScrambleKey = 0x5A3C96E1u;

// Scrambles or descrambles (the same operation) a file image in place: each complete 4-byte word
// from the start is XORed with the key; a tail of one to three bytes stays as it is.
void MatchTreeScramble(std::uint8_t* image, std::size_t size);

// The node record as the files hold it.
struct MatchTreeNodeRecord {
    char* matchText;             // tag 1
    char* commandText;           // tag 2
    char* resultText;            // tag 8
    std::uint16_t number;        // tag 4
    std::uint16_t responseLink;  // tag 6: a response-link subtree follows the command-link subtree
    std::uint16_t commandLink;   // tag 7: a command-link subtree follows the node
};
extern const TaggedRecordTable kMatchTreeNodeTable;

inline constexpr std::size_t kMatchTreeTextSize = 256;
// Header words 1 to 3, then the nodes.
inline constexpr std::size_t kMatchTreeHeaderSize = 12;

class MatchTreeNode {
public:
    MatchTreeNode() = default;
    // Deletes both subtrees (without recursion: a file may nest as deep as it is long).
    ~MatchTreeNode();
    MatchTreeNode(const MatchTreeNode&) = delete;
    MatchTreeNode& operator=(const MatchTreeNode&) = delete;

    char matchText[kMatchTreeTextSize] = {};
    char commandText[kMatchTreeTextSize] = {};
    std::uint16_t number = 0;  // loaded, not used
    char resultText[kMatchTreeTextSize] = {};
    MatchTreeNode* responseLink = nullptr;  // owned: the next alternative of this level
    MatchTreeNode* commandLink = nullptr;   // owned: the nodes that test this node's reply
    std::uint16_t responseLinkFlag = 0;
    std::uint16_t commandLinkFlag = 0;
    MatchTreeNode* parent = nullptr;  // not owned: the node the file's walk came from
};

class MatchTree {
public:
    MatchTree() = default;
    ~MatchTree();
    MatchTree(const MatchTree&) = delete;
    MatchTree& operator=(const MatchTree&) = delete;

    // True when at least the root node was read.
    bool Load(const char* path);
    // The same for a file image already in memory (a copy is descrambled; the bytes given stay).
    bool LoadImage(const std::uint8_t* image, std::size_t size);
    void Clear();
    MatchTreeNode* GetRoot() const { return mRoot; }
    std::uint32_t GetHeaderWord(int index) const { return index >= 0 && index < 3 ? mHeader[index] : 0; }
    // Header word 3: milliseconds by which a key prompt moves the reply deadline on.
    std::uint32_t GetKeyExtension() const { return mHeader[2]; }

private:
    bool ReadFile(const char* path);
    bool TakeImage(const std::uint8_t* image, std::size_t size);
    bool CheckAndDescramble();
    // Header words and nodes from the descrambled image, which it frees.
    bool Rebuild();
    void TreeUnHeap();
    MatchTreeNode* UnHeapNextNode();
    void FreeImage();

    std::uint32_t mHeader[3] = {};
    std::uint8_t* mImage = nullptr;
    std::size_t mImageSize = 0;
    std::size_t mReadPosition = 0;
    MatchTreeNode* mRoot = nullptr;
};
