// Command-tree files: scrambling, refusal of unscrambled and damaged files, and the rebuilding of
// the tree from its pre-order records.
#include "MatchTree.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxaModemTreeFiles.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folders.h"

namespace {

using oxatreetest::TreeImage;
using oxatreetest::WriteBytes;

// A node record as the files hold it, written by hand (so that tests can break the rules the
// compiler keeps).
struct NodeSpec {
    // PlainImage writes an empty text as a null pointer, so a spec cannot tell an empty text from
    // a missing one.
    std::string match, command, result;
    // The flags are promises to the loader about the records that follow: command_link says that
    // the next record is this node's command child, response_link that a response node comes after
    // that child's whole subtree. Nothing here checks them against the list, so a test can promise
    // a node that does not exist.
    bool command_link = false, response_link = false;
    std::uint16_t number = 0;
};

// Builds the file before scrambling: a zeroed header whose first byte is 1, word3 with its low
// byte first at bytes 8 to 11, then one record per spec in the order given. With word3 = 2500
// (0x09C4) those four bytes are C4 09 00 00, and the loaded tree gives them back through
// GetKeyExtension.
std::vector<std::uint8_t> PlainImage(const std::vector<NodeSpec>& nodes, std::uint32_t word3 = 0) {
    std::vector<std::uint8_t> image(kMatchTreeHeaderSize, 0);
    image[0] = 1;
    for (int b = 0; b < 4; ++b) image[8 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(word3 >> (8 * b));
    std::size_t offset = image.size();
    for (const NodeSpec& n : nodes) {
        // The record holds pointers into these copies, so they have to live until
        // EncodeTaggedRecord has written the texts into the image.
        std::string match = n.match, command = n.command, result = n.result;
        MatchTreeNodeRecord r{};
        r.matchText = match.empty() ? nullptr : match.data();
        r.commandText = command.empty() ? nullptr : command.data();
        r.resultText = result.empty() ? nullptr : result.data();
        r.number = n.number;
        r.commandLink = n.command_link ? 1 : 0;
        r.responseLink = n.response_link ? 1 : 0;
        // The encoder moves offset past what it wrote, so the next record starts there and the
        // final resize can cut the vector to exactly the bytes in use.
        EXPECT_TRUE(EncodeTaggedRecord(&r, kMatchTreeNodeTable, image, offset));
    }
    image.resize(offset);
    return image;
}

// Takes the image by value, so the caller's plain bytes stay as they were.
std::vector<std::uint8_t> Scrambled(std::vector<std::uint8_t> image) {
    MatchTreeScramble(image.data(), image.size());
    return image;
}

class MatchTreeTest : public ::testing::Test {
protected:
    // Writes the bytes into this test's own folder and returns the full path. The fixture, and
    // with it the folder object, is made anew for each test, so tests may use the same file names.
    std::string File(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = folder.Root() + "/" + name;
        WriteBytes(path, bytes);
        return path;
    }
    mivtest::TempFolders folder{"miv-tree", {}, true};
};

TEST_F(MatchTreeTest, ScramblingTakesWholeWordsAndIsItsOwnInverse) {
    // Thirteen bytes are three whole 4-byte words and one byte over, which shows both the
    // scrambled part and the tail.
    std::vector<std::uint8_t> bytes(13);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x10 + i);
    const std::vector<std::uint8_t> original = bytes;
    MatchTreeScramble(bytes.data(), bytes.size());
    // The key is applied with its low byte first: byte b of a word is XORed with bits 8b to 8b+7.
    // Byte 5, for instance, is byte 1 of word 1 and takes bits 8 to 15.
    for (std::size_t word = 0; word < 3; ++word)
        for (std::size_t b = 0; b < 4; ++b)
            EXPECT_EQ(original[word * 4 + b] ^ static_cast<std::uint8_t>(kMatchTreeScrambleKey >> (8 * b)),
                      bytes[word * 4 + b])
                << word << "/" << b;
    EXPECT_EQ(original[12], bytes[12]) << "the tail byte stays";
    // XOR with the same key a second time cancels the first, so one function serves for writing
    // and reading.
    MatchTreeScramble(bytes.data(), bytes.size());
    EXPECT_EQ(original, bytes);
}

TEST_F(MatchTreeTest, AnUnscrambledFileIsRefused) {
    // The records themselves are in order: the first promises a command child and the second is
    // that child. The missing scrambling is thus the one reason for the refusal.
    const std::string path = File("PLAIN.DAT", PlainImage({{"", "AT\r", "", true, false}, {"ok", "", "yes"}}));
    MatchTree tree;
    mivtest::LogCapture capture;
    EXPECT_FALSE(tree.Load(path.c_str()));
    const std::string log = capture.Stdout();
    EXPECT_NE(std::string::npos, log.find("Attempt to use a .dat file that has not been encrypted (XORed).  Please "
                                          "re-get the MODEMS directory from SourceSafe and try again.  Thanks!"))
        << log;
    EXPECT_EQ(nullptr, tree.GetRoot());
}

TEST_F(MatchTreeTest, FilesThatHoldNoTreeLeaveItEmpty) {
    const std::vector<std::uint8_t> good = TreeImage("match \"x\" result \"y\"\n");
    // The cuts sit on either side of the 12-byte header: 11 bytes lack its last byte, 12 bytes are
    // a full header with no root behind it, and the last case lacks just the final byte of the
    // only record.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", folder.Root() + "/NONE.DAT"},
        {"a folder", folder.Root()},
        {"empty", File("EMPTY.DAT", {})},
        {"two bytes", File("TWO.DAT", {1, 2})},
        {"part of the header", File("ELEVEN.DAT", {good.begin(), good.begin() + 11})},
        {"the header alone", File("HEADER.DAT", {good.begin(), good.begin() + 12})},
        {"a record cut short", File("CUT.DAT", {good.begin(), good.end() - 1})},
    };
    // A plain blocking open of a pipe for reading waits until somebody opens it for writing. A
    // loader that opened it that way would hang the test here instead of returning false.
    const std::string fifo = folder.Root() + "/FIFO.DAT";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    cases.emplace_back("a pipe nobody writes", fifo);
    MatchTree tree;
    // Loading a good file first gives the first failing load a tree to clear. Without it a null
    // root would say nothing about clearing.
    ASSERT_TRUE(tree.Load(File("GOOD.DAT", good).c_str()));
    for (const auto& [what, path] : cases) {
        EXPECT_FALSE(tree.Load(path.c_str())) << what;
        EXPECT_EQ(nullptr, tree.GetRoot()) << what << ": a failed load clears what was there";
    }
}

TEST_F(MatchTreeTest, ASingleRootLoadsAsOneNode) {
    MatchTree tree;
    // Both link flags are false, so the root is complete by itself and the loader has no reason to
    // look for another record.
    ASSERT_TRUE(tree.Load(File("ONE.DAT", Scrambled(PlainImage({{"Ready", "", "ok", false, false, 7}}, 2500))).c_str()));
    const MatchTreeNode* root = tree.GetRoot();
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("Ready", root->matchText);
    EXPECT_STREQ("", root->commandText) << "a missing text is empty";
    EXPECT_STREQ("ok", root->resultText);
    EXPECT_EQ(7, root->number);
    EXPECT_EQ(nullptr, root->commandLink);
    EXPECT_EQ(nullptr, root->responseLink);
    EXPECT_EQ(nullptr, root->parent);
    EXPECT_EQ(1u, tree.GetHeaderWord(0));
    EXPECT_EQ(2500u, tree.GetKeyExtension());
}

TEST_F(MatchTreeTest, TheTreeIsRebuiltFromItsPreOrder) {
    // Indentation gives the depth. The first node below another is its command link, and the next
    // node at the same depth is the response link of the one before. The file order is A B C D E F
    // G, which gives A command B and response F, B command C and response E, C response D, F
    // command G.
    const char* source = R"(header 3 4 1500
send "ATI0\r"              # A
    match "alpha" send "ATI3\r"   # B
        match "one" result "1"    # C
        match "two" result "2"    # D
    match "beta" result "b"       # E
send "ATZ\r"               # F
    match "" result "f"           # G
)";
    MatchTree tree;
    ASSERT_TRUE(tree.Load(File("TREE.DAT", TreeImage(source)).c_str()));
    const MatchTreeNode* a = tree.GetRoot();
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("ATI0\r", a->commandText);
    const MatchTreeNode* b = a->commandLink;
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("alpha", b->matchText);
    const MatchTreeNode* c = b->commandLink;
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("1", c->resultText);
    ASSERT_NE(nullptr, c->responseLink);
    EXPECT_STREQ("2", c->responseLink->resultText);
    EXPECT_EQ(nullptr, c->responseLink->responseLink);
    ASSERT_NE(nullptr, b->responseLink);
    EXPECT_STREQ("b", b->responseLink->resultText);
    const MatchTreeNode* f = a->responseLink;
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("ATZ\r", f->commandText);
    ASSERT_NE(nullptr, f->commandLink);
    EXPECT_STREQ("f", f->commandLink->resultText);
    EXPECT_EQ(nullptr, f->responseLink);
    // Parents lead back the way the file was read.
    EXPECT_EQ(a, b->parent);
    EXPECT_EQ(b, c->parent);
    // The parent is the node whose link leads here, not the node one level up: D hangs on C's
    // response link, so its parent is C and not B.
    EXPECT_EQ(c, c->responseLink->parent);
    EXPECT_EQ(a, f->parent);
    // A has both links, yet both of its flags are zero after loading. To learn whether a loaded
    // node has a child, look at the pointers and not at the flags.
    EXPECT_EQ(0, a->commandLinkFlag + a->responseLinkFlag);
    EXPECT_EQ(3u, tree.GetHeaderWord(0));
    EXPECT_EQ(4u, tree.GetHeaderWord(1));
    EXPECT_EQ(1500u, tree.GetKeyExtension());
}

TEST_F(MatchTreeTest, ACorruptRecordKeepsWhatCameBeforeIt) {
    // A (command: B, response: D); B (response: C); C is damaged, so D, which follows it, is
    // never reached either.
    std::vector<std::uint8_t> image = PlainImage({{"", "AT\r", "", true, true}, {"b", "", "B", false, true}});
    const std::vector<std::uint8_t> after = PlainImage({{"d", "", "D"}});
    const std::size_t damaged = image.size();
    image.insert(image.end(), {'V', 'E', 'K', 'H', 16, 0, 0, 0, 99, 0, 5, 0, 'V', 'E', 'K', 'F'});  // tag 99
    // D's record is added without the header PlainImage put before it, since a file has just one
    // header at its start.
    image.insert(image.end(), after.begin() + kMatchTreeHeaderSize, after.end());
    ASSERT_EQ('V', image[damaged]);
    MatchTree tree;
    mivtest::LogCapture capture;
    // The load still succeeds, because the root could be read. A damaged record costs the links
    // that depended on it, not the nodes already built.
    ASSERT_TRUE(tree.Load(File("CORRUPT.DAT", Scrambled(image)).c_str()));
    const std::string log = capture.Stdout();
    const MatchTreeNode* a = tree.GetRoot();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, a->commandLink);
    EXPECT_STREQ("B", a->commandLink->resultText);
    EXPECT_EQ(nullptr, a->commandLink->responseLink);
    EXPECT_EQ(nullptr, a->responseLink);
    // Counts the places where the text occurs in the log, going on one character after each find.
    auto count = [&](const std::string& text) {
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // Two promised links fail. B's response meets the damaged record, then A's response is tried
    // and fails as well, so each of the two lines appears twice. A's command link was filled by B
    // before the damage, hence no line about a command node.
    EXPECT_EQ(2, count("UnHeapNextNode, file is corrupt")) << log;
    EXPECT_EQ(2, count("TreeUnHeap attempted to retrieve a Response node when it needn't.")) << log;
    EXPECT_EQ(0, count("Command node")) << log;
}

TEST_F(MatchTreeTest, ALinkPromisedPastTheEndIsLoggedAsMissing) {
    MatchTree tree;
    mivtest::LogCapture capture;
    // The root is whole but promises a command child, and the file ends right behind it. That
    // leaves the link null and logs a line, while the load itself succeeds.
    ASSERT_TRUE(tree.Load(File("SHORT.DAT", Scrambled(PlainImage({{"", "AT\r", "", true, false}}))).c_str()));
    const std::string log = capture.Stdout();
    EXPECT_EQ(nullptr, tree.GetRoot()->commandLink);
    EXPECT_NE(std::string::npos, log.find("TreeUnHeap attempted to retrieve a Command node when it needn't.")) << log;
}

TEST_F(MatchTreeTest, LongTextsAreCut) {
    MatchTree tree;
    // All three texts come back with 255 characters. The result text of 256 is the shortest that
    // loses anything, just one character.
    ASSERT_TRUE(tree.Load(File("LONG.DAT", Scrambled(PlainImage({{std::string(400, 'm'), std::string(300, 'c'),
                                                                   std::string(256, 'r')}})))
                              .c_str()));
    EXPECT_EQ(std::string(255, 'm'), tree.GetRoot()->matchText);
    EXPECT_EQ(std::string(255, 'c'), tree.GetRoot()->commandText);
    EXPECT_EQ(std::string(255, 'r'), tree.GetRoot()->resultText);
}

TEST_F(MatchTreeTest, ADeepTreeLoadsAndGoesOnASmallStack) {
    // Every node the command link of the one before: a destructor that recursed would need a
    // stack frame per node.
    constexpr int kDepth = 20000;
    std::vector<NodeSpec> nodes(kDepth, NodeSpec{"x", "", "", true, false});
    // The last node has nothing behind it, so its promise is taken back. Otherwise the load would
    // end with a missing command node.
    nodes.back().command_link = false;
    const std::string path = File("DEEP.DAT", Scrambled(PlainImage(nodes)));
    // Carries the path into the thread and the depth out of it. The test reads depth only after
    // pthread_join, so no lock is needed.
    struct Job {
        std::string path;
        int depth = 0;
    } job{path};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB shared among 20000 nodes is about 13 bytes each, far less than a stack frame.
    // Loading, clearing and destroying the tree must therefore all work without recursion along
    // the chain.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(
                     &thread, &attr,
                     [](void* p) -> void* {
                         auto* j = static_cast<Job*>(p);
                         MatchTree tree;
                         // If the load fails, depth stays 0 and the comparison after the join
                         // reports it.
                         if (tree.Load(j->path.c_str()))
                             for (const MatchTreeNode* n = tree.GetRoot(); n; n = n->commandLink) ++j->depth;
                         tree.Clear();
                         return nullptr;
                     },
                     &job));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(kDepth, job.depth);
}

TEST_F(MatchTreeTest, TheDamagedFilesOfTheFuzzCorpusAreReadWithinTheirBounds) {
    // Run under AddressSanitizer this shows that no damaged file is read past its end.
    const std::string corpus = std::string(MIV_SOURCE_DIR) + "/fuzz/corpus/modem_trees";
    DIR* dir = opendir(corpus.c_str());
    ASSERT_NE(nullptr, dir) << corpus;
    int files = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Passes over "." and "..", which readdir also returns, and over hidden files, so they do
        // not add to the count.
        if (name[0] == '.') continue;
        ++files;
        MatchTree tree;
        const bool loaded = tree.Load((corpus + "/" + name).c_str());
        // The name decides what is expected: files ending in ".dat" must load, those starting with
        // "short_" or "unscrambled" must be refused, and the others only have to be survived. A
        // new file must not fit both rules, since "short_x.dat" would have to load and fail at
        // once. The length test keeps size() - 4 from wrapping on short names.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) {
            EXPECT_TRUE(loaded) << name;
        }
        if (name.rfind("short_", 0) == 0 || name.rfind("unscrambled", 0) == 0) {
            EXPECT_FALSE(loaded) << name;
        }
    }
    closedir(dir);
    // An empty folder would pass the loop without a single check, so the number of files is tested
    // too.
    EXPECT_GT(files, 20);
}

TEST_F(MatchTreeTest, TheShippedTreesLoad) {
    // The files are read from the build folder, so they have to be there before the test runs.
    // Only the success of the load is checked, not what the trees contain.
    for (const char* name : {"ATMODEM", "SPEED", "PHONELIN", "DTMF", "DIAL9", "CALLWAIT", "MODEMID"}) {
        MatchTree tree;
        const std::string path = std::string(MIV_BINARY_DIR) + "/bin/modems/" + name + ".DAT";
        EXPECT_TRUE(tree.Load(path.c_str())) << path;
    }
}

}  // namespace
