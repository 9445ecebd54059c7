/*
 * Loads a command tree from a scrambled file or memory image. Load and LoadImage drop the old
 * tree, take a private copy of the bytes, check and descramble it, and let Rebuild read the header
 * and nodes out of it. mImage, mImageSize and mReadPosition are shared by these steps and serve
 * only during a load; afterwards the nodes hold their own text. Both building and deleting the
 * tree use the parent pointers in place of recursion.
 */
#include "MatchTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "oxaLog.h"

namespace {

constexpr FieldDescriptor kNodeFields[] = {
    {1, TaggedField_String, 0, offsetof(MatchTreeNodeRecord, matchText), 0},
    {2, TaggedField_String, 0, offsetof(MatchTreeNodeRecord, commandText), 0},
    {8, TaggedField_String, 0, offsetof(MatchTreeNodeRecord, resultText), 0},
    {4, TaggedField_Word, 0, offsetof(MatchTreeNodeRecord, number), 0},
    {6, TaggedField_WordFlag, 0, offsetof(MatchTreeNodeRecord, responseLink), 0},
    {7, TaggedField_WordFlag, 0, offsetof(MatchTreeNodeRecord, commandLink), 0},
    {0, 0, 0, 0, 0},
};

std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Null becomes an empty text, and longer text is cut: 300 characters leave 255 and the terminator.
void CopyText(char (&to)[kMatchTreeTextSize], const char* from) {
    if (!from) {
        to[0] = '\0';
        return;
    }
    const std::size_t length = strnlen(from, kMatchTreeTextSize - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

}  // namespace

const TaggedRecordTable kMatchTreeNodeTable = {sizeof(MatchTreeNodeRecord), kNodeFields};

void MatchTreeScramble(std::uint8_t* image, std::size_t size) {
    if (!image) return;
    // With 14 bytes, the words at 0, 4 and 8 change and the bytes at 12 and 13 stay.
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::uint32_t word = Load32(image + i) ^ kMatchTreeScrambleKey;
        image[i] = static_cast<std::uint8_t>(word);
        image[i + 1] = static_cast<std::uint8_t>(word >> 8);
        image[i + 2] = static_cast<std::uint8_t>(word >> 16);
        image[i + 3] = static_cast<std::uint8_t>(word >> 24);
    }
}

// ---- MatchTreeNode

MatchTreeNode::~MatchTreeNode() {
    // The nodes still to delete are chained through their parent links.
    MatchTreeNode* pending = nullptr;
    // Moves a child from its link to the pending chain. The link must become null, or deleting its
    // owner would reach the same child again.
    auto take = [&pending](MatchTreeNode*& link) {
        if (!link) return;
        link->parent = pending;
        pending = link;
        link = nullptr;
    };
    take(responseLink);
    take(commandLink);
    while (pending) {
        MatchTreeNode* node = pending;
        pending = node->parent;
        take(node->responseLink);
        take(node->commandLink);
        // Both links are null by now, so this nested destructor finds nothing to do and the stack
        // does not grow with the tree.
        delete node;
    }
}

// ---- MatchTree

MatchTree::~MatchTree() { Clear(); }

void MatchTree::FreeImage() {
    std::free(mImage);
    mImage = nullptr;
    mImageSize = 0;
    mReadPosition = 0;
}

void MatchTree::Clear() {
    FreeImage();
    delete mRoot;
    mRoot = nullptr;
    mHeader[0] = mHeader[1] = mHeader[2] = 0;
}

// Expects mImage to be empty, since the pointer is overwritten; Load sees to that with Clear.
bool MatchTree::ReadFile(const char* path) {
    if (!path) return false;
    // Without blocking: a pipe with no writer must not hold the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // Only a regular file: a device or a pipe could hand out bytes without end.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 3) {
        close(fd);
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    auto* image = static_cast<std::uint8_t*>(std::malloc(size));
    if (!image) {
        close(fd);
        return false;
    }
    std::size_t got = 0;
    // read may deliver less than asked. If the file ends early, the bytes that did arrive are the
    // image, and mImageSize holds that smaller number.
    while (got < size) {
        const ssize_t n = read(fd, image + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got == 0) {
        std::free(image);
        return false;
    }
    mImage = image;
    mImageSize = got;
    return CheckAndDescramble();
}

bool MatchTree::TakeImage(const std::uint8_t* image, std::size_t size) {
    if (!image || size < 3) return false;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size));
    if (!copy) return false;
    std::memcpy(copy, image, size);
    mImage = copy;
    mImageSize = size;
    return CheckAndDescramble();
}

bool MatchTree::CheckAndDescramble() {
    // The header words must be there; a file that holds less is damaged.
    if (mImageSize < kMatchTreeHeaderSize) {
        FreeImage();
        return false;
    }
    // An unscrambled file shows its first record's start magic; look up to the first zero byte,
    // never past the image.
    const std::uint8_t* from = mImage + kMatchTreeHeaderSize;
    const std::uint8_t* end = mImage + mImageSize;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(from, 0, static_cast<std::size_t>(end - from)));
    if (zero) end = zero;
    static const char kMagic[] = "VEKH";
    for (const std::uint8_t* p = from; end - p >= 4; ++p) {
        if (std::memcmp(p, kMagic, 4) == 0) {
            OXA_WARNING("%s %s %s", "Attempt to use a .dat file that has",
                        "not been encrypted (XORed).  Please re-get the MODEMS",
                        "directory from SourceSafe and try again.  Thanks!");
            FreeImage();
            return false;
        }
    }
    // The header is scrambled too, so the work starts at byte 0. An image of exactly 12 bytes gets
    // this far, but has no record for UnHeapNextNode, and the load fails there.
    MatchTreeScramble(mImage, mImageSize);
    return true;
}

// Decodes the record at mReadPosition into a new node. Null means the end of the image, a damaged
// record or no memory; the position then stays where it was.
MatchTreeNode* MatchTree::UnHeapNextNode() {
    MatchTreeNodeRecord record{};
    std::size_t consumed = 0;
    if (mReadPosition >= mImageSize ||
        !DecodeTaggedRecord(mImage + mReadPosition, mImageSize - mReadPosition, &record, kMatchTreeNodeTable,
                            &consumed)) {
        OXA_WARNING("UnHeapNextNode, file is corrupt");
        return nullptr;
    }
    auto* node = new (std::nothrow) MatchTreeNode();
    if (node) {
        CopyText(node->matchText, record.matchText);
        CopyText(node->commandText, record.commandText);
        CopyText(node->resultText, record.resultText);
        node->number = record.number;
        node->responseLinkFlag = record.responseLink;
        node->commandLinkFlag = record.commandLink;
        mReadPosition += consumed;
    }
    // Releases the record's strings whether or not a node was made; the node has its own copies.
    FreeTaggedRecord(&record, &kMatchTreeNodeTable);
    return node;
}

// Each flag is cleared before its link is read, so coming back up to a node does not follow a link
// twice. For a root with both flags and plain children, the walk reads the root and its command
// child, climbs back, reads the response child, climbs again and ends at the root's null parent.
void MatchTree::TreeUnHeap() {
    mReadPosition = kMatchTreeHeaderSize;
    mRoot = UnHeapNextNode();
    MatchTreeNode* current = mRoot;
    while (current) {
        if (current->commandLinkFlag) {
            current->commandLinkFlag = 0;
            current->commandLink = UnHeapNextNode();
            // The flag is clear already, so the next turn goes on with the response link or the
            // parent. The loop therefore ends even with a truncated file, and the nodes read so
            // far are kept.
            if (!current->commandLink) {
                OXA_WARNING("TreeUnHeap attempted to retrieve a Command node when it needn't.");
                continue;
            }
            current->commandLink->parent = current;
            current = current->commandLink;
        } else if (current->responseLinkFlag) {
            current->responseLinkFlag = 0;
            current->responseLink = UnHeapNextNode();
            if (!current->responseLink) {
                OXA_WARNING("TreeUnHeap attempted to retrieve a Response node when it needn't.");
                continue;
            }
            current->responseLink->parent = current;
            current = current->responseLink;
        } else {
            current = current->parent;
        }
    }
}

bool MatchTree::Rebuild() {
    mHeader[0] = Load32(mImage);
    mHeader[1] = Load32(mImage + 4);
    mHeader[2] = Load32(mImage + 8);
    TreeUnHeap();
    FreeImage();
    // Without a root the header words are reset too, so a failed load leaves the object empty.
    if (!mRoot) Clear();
    return mRoot != nullptr;
}

bool MatchTree::Load(const char* path) {
    // The old tree goes first, even if the new file turns out unusable; nodes obtained earlier
    // through GetRoot are gone after this.
    Clear();
    return ReadFile(path) && Rebuild();
}

bool MatchTree::LoadImage(const std::uint8_t* image, std::size_t size) {
    Clear();
    return TakeImage(image, size) && Rebuild();
}
