/*
 * Translates between indented source text and the scrambled image that MatchTree loads. On the way
 * in, ParseTree cuts a line into words with Words, makes a node of them with ParseNode and hangs
 * it into the SourceTree by its indentation; BuildImage then has Emit append the records,
 * scrambles the bytes and loads them back as a check. On the way out, DescribeImage loads an image
 * and Describe prints its nodes, with Quote writing the escapes that Words undoes. A tree should
 * go to BuildImage only after ParseTree succeeded. Failures return false or an empty image, with
 * the reason in the caller's string.
 */
#include "tools/mdtree/mdtree_compiler.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "MatchTree.h"
#include "TaggedRecordCodec.h"

namespace mdtree {
namespace {

// One byte of the text size is kept back for the closing zero.
constexpr std::size_t kMostText = kMatchTreeTextSize - 1;

std::string At(int line, const std::string& why) { return "line " + std::to_string(line) + ": " + why; }

// Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all give 16. On failure the
// caller's value stays untouched.
bool ParseNumber(const std::string& word, std::uint64_t limit, std::uint64_t* value) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    // strtoull reports overflow only through errno, hence the reset above. It also accepts a minus
    // sign and wraps the value round, so "-1" has to be refused by its first character.
    if (errno != 0 || !end || *end != '\0' || v > limit || word[0] == '-') return false;
    *value = v;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits a line into words: bare words and quoted texts (with their escapes undone); a '#'
// outside quotes ends the line.
bool Words(const std::string& line, std::size_t from, std::vector<std::pair<std::string, bool>>* words,
           std::string* why) {
    std::size_t i = from;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ') {
            ++i;
            continue;
        }
        if (c == '#') break;
        if (c == '\t') {
            *why = "tabs are not allowed";
            return false;
        }
        if (c == '"') {
            std::string text;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d != '\\') {
                    text += d;
                    continue;
                }
                // A backslash as the last character leaves closed false, so the line is reported
                // as an unterminated text.
                if (i >= line.size()) break;
                d = line[i++];
                switch (d) {
                    case 'r': text += '\r'; break;
                    case 'n': text += '\n'; break;
                    case 't': text += '\t'; break;
                    case '\\': text += '\\'; break;
                    case '"': text += '"'; break;
                    case 'x': {
                        // Takes exactly two digits, unlike C++: \x41B is the byte 0x41 followed by
                        // the letter B. The bounds are tested before either digit is read.
                        const int hi = i < line.size() ? HexDigit(line[i]) : -1;
                        const int lo = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
                        if (hi < 0 || lo < 0) {
                            *why = "\\x needs two hex digits";
                            return false;
                        }
                        const char byte = static_cast<char>(hi * 16 + lo);
                        // Texts are handed to the encoder as bare pointers without a length, so a
                        // zero byte would cut them short.
                        if (byte == '\0') {
                            *why = "a text cannot hold a zero byte";
                            return false;
                        }
                        text += byte;
                        i += 2;
                        break;
                    }
                    default: *why = std::string("unknown escape \\") + d; return false;
                }
            }
            if (!closed) {
                *why = "unterminated text";
                return false;
            }
            // The flag tells a quoted text from a bare word, so "send" in quotes cannot pass for
            // the key send.
            words->emplace_back(text, true);
            continue;
        }
        // A bare word also ends at a quote or a '#', so match"OK" gives the same two words as
        // match "OK".
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '"' && line[end] != '#') ++end;
        words->emplace_back(line.substr(i, end - i), false);
        i = end;
    }
    return true;
}

// Reads the words as key and value pairs in any order. Each key may appear once, and a key left
// out keeps the node's default of an empty text or 0.
bool ParseNode(const std::vector<std::pair<std::string, bool>>& words, int line, SourceNode* node,
               std::string* error) {
    bool seen[4] = {};
    for (std::size_t i = 0; i < words.size(); i += 2) {
        const auto& [key, quoted] = words[i];
        if (quoted) {
            *error = At(line, "a key (match, send, result, number) must come before \"" + key + "\"");
            return false;
        }
        if (i + 1 >= words.size()) {
            *error = At(line, key + " needs a value");
            return false;
        }
        const auto& [value, valueQuoted] = words[i + 1];
        int which = -1;
        // Stays null for the number key, which selects the numeric branch below.
        std::string* text = nullptr;
        if (key == "match") {
            which = 0;
            text = &node->match;
        } else if (key == "send") {
            which = 1;
            text = &node->command;
        } else if (key == "result") {
            which = 2;
            text = &node->result;
        } else if (key == "number") {
            which = 3;
        } else {
            *error = At(line, "unknown key " + key);
            return false;
        }
        if (seen[which]) {
            *error = At(line, key + " given twice");
            return false;
        }
        seen[which] = true;
        if (text) {
            if (!valueQuoted) {
                *error = At(line, key + " takes a quoted text");
                return false;
            }
            // Measured after the escapes are undone: \x0D counts as one byte, not four.
            if (value.size() > kMostText) {
                *error = At(line, key + " text longer than " + std::to_string(kMostText) + " bytes");
                return false;
            }
            *text = value;
        } else {
            std::uint64_t number = 0;
            if (valueQuoted || !ParseNumber(value, 0xFFFF, &number)) {
                *error = At(line, "number takes 0 to 65535");
                return false;
            }
            node->number = static_cast<std::uint16_t>(number);
        }
    }
    // An empty text counts as absent here, just as in Emit, so send "" beside a result is
    // accepted.
    if (!node->command.empty() && !node->result.empty()) {
        // A matching node with a result ends its walk: a command on it would never be sent.
        *error = At(line, "a node sends a command or gives a result, not both");
        return false;
    }
    return true;
}

// Keeps the strings next to the record whose pointers refer to them. The pointers hold only while
// the strings stay in place, so a filled Record must not be copied or moved.
struct Record {
    MatchTreeNodeRecord fields{};
    std::string match, command, result;
};

// Appends the records depth first and moves offset on. For a node A with child B and a following
// alternative C the order is A, B, C.
bool Emit(const std::vector<SourceNode>& nodes, std::vector<std::uint8_t>& image, std::size_t& offset,
          std::string* error) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const SourceNode& node = nodes[i];
        Record r;
        r.match = node.match;
        r.command = node.command;
        r.result = node.result;
        // An empty text is passed as null, not as a pointer to an empty string.
        r.fields.matchText = r.match.empty() ? nullptr : r.match.data();
        r.fields.commandText = r.command.empty() ? nullptr : r.command.data();
        r.fields.resultText = r.result.empty() ? nullptr : r.result.data();
        r.fields.number = node.number;
        // The links are just marks that a subtree follows; its place comes from the order of the
        // records. In the example A has both links set, B and C none.
        r.fields.commandLink = node.children.empty() ? 0 : 1;
        r.fields.responseLink = i + 1 < nodes.size() ? 1 : 0;
        if (!EncodeTaggedRecord(&r.fields, kMatchTreeNodeTable, image, offset)) {
            *error = At(node.line, "the node cannot be encoded");
            return false;
        }
        // The command-link subtree comes right behind the node, its response-link subtree (the
        // next alternative) after that.
        if (!Emit(node.children, image, offset, error)) return false;
    }
    return true;
}

std::size_t Count(const std::vector<SourceNode>& nodes) {
    std::size_t n = nodes.size();
    for (const SourceNode& node : nodes) n += Count(node.children);
    return n;
}

std::size_t Count(const MatchTreeNode* node) {
    std::size_t n = 0;
    // Depth-first without recursion over both links.
    std::vector<const MatchTreeNode*> todo;
    // A tree without a root counts 0.
    if (node) todo.push_back(node);
    while (!todo.empty()) {
        const MatchTreeNode* at = todo.back();
        todo.pop_back();
        ++n;
        if (at->commandLink) todo.push_back(at->commandLink);
        if (at->responseLink) todo.push_back(at->responseLink);
    }
    return n;
}

// Loops along the response links and recurses only into the command links, so alternatives share
// an indentation and a long chain of them does not deepen the recursion.
void Describe(const MatchTreeNode* first, int depth, std::ostringstream& out) {
    for (const MatchTreeNode* node = first; node; node = node->responseLink) {
        out << std::string(static_cast<std::size_t>(depth) * 4, ' ');
        const char* separator = "";
        auto put = [&](const char* key, const char* value) {
            out << separator << key << ' ' << Quote(value);
            separator = " ";
        };
        // A node with neither command nor result still gets match "", even when its match text is
        // empty. An entirely empty node would otherwise become a blank line, which ParseTree
        // skips, and the tree would lose it.
        if (node->matchText[0] || (!node->commandText[0] && !node->resultText[0])) put("match", node->matchText);
        if (node->commandText[0]) put("send", node->commandText);
        if (node->resultText[0]) put("result", node->resultText);
        // Zero is left out because it is what ParseNode leaves when no number is given.
        if (node->number) out << separator << "number " << node->number;
        out << '\n';
        Describe(node->commandLink, depth + 1, out);
    }
}

}  // namespace

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would compare as
                // negative and be escaped. As it is they pass through unchanged, while 0x1B
                // becomes \x1B.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    static const char kHex[] = "0123456789ABCDEF";
                    out += "\\x";
                    out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                    out += kHex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

bool ParseTree(const std::string& text, SourceTree* tree, std::string* error) {
    *tree = SourceTree{};
    // The open levels: the indentation of each and the list its nodes join.
    struct Level {
        std::size_t indent;
        std::vector<SourceNode>* nodes;
    };
    // The bottom level has indentation 0 and the root list, and it is never popped, because no
    // indentation is below 0. The back is the list that the latest node joined.
    std::vector<Level> levels = {{0, &tree->nodes}};
    bool headerSeen = false;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Lets files with CR LF line ends read like those with LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        std::vector<std::pair<std::string, bool>> words;
        std::string why;
        if (!Words(line, indent, &words, &why)) {
            *error = At(number, why);
            return false;
        }
        // Blank lines and pure comment lines count for the line number but do not touch the open
        // levels, so their indentation is free.
        if (words.empty()) continue;

        if (!words[0].second && words[0].first == "header") {
            // Four words are the key and its three numbers. Without a header line the three words
            // stay 0.
            if (indent != 0 || headerSeen || !tree->nodes.empty() || words.size() != 4) {
                *error = At(number, "one header line of three numbers, unindented, before the nodes");
                return false;
            }
            for (int i = 0; i < 3; ++i) {
                std::uint64_t value = 0;
                if (words[static_cast<std::size_t>(i) + 1].second ||
                    !ParseNumber(words[static_cast<std::size_t>(i) + 1].first, 0xFFFFFFFFu, &value)) {
                    *error = At(number, "header words are numbers of 32 bits");
                    return false;
                }
                tree->header[i] = static_cast<std::uint32_t>(value);
            }
            headerSeen = true;
            continue;
        }

        SourceNode node;
        node.line = number;
        if (!ParseNode(words, number, &node, error)) return false;

        // Any deeper indentation opens one level below the last node, whatever its width; its
        // siblings must then match it exactly.
        if (indent > levels.back().indent) {
            std::vector<SourceNode>* parentList = levels.back().nodes;
            if (parentList->empty()) {
                *error = At(number, "indented with no node above it");
                return false;
            }
            levels.push_back({indent, &parentList->back().children});
        } else {
            while (indent < levels.back().indent) levels.pop_back();
            // With indentations 0, 4 and 2, the third line closes level 4 and finds level 0, which
            // it does not match, so it is refused instead of guessed at.
            if (indent != levels.back().indent) {
                *error = At(number, "the indentation matches no open level");
                return false;
            }
        }
        // Growing this list may move its nodes and the child lists in them. That is allowed
        // because the deeper levels, which point to those child lists, have been popped by now.
        levels.back().nodes->push_back(std::move(node));
    }
    if (tree->nodes.empty()) {
        *error = "the tree has no node";
        return false;
    }
    return true;
}

std::vector<std::uint8_t> BuildImage(const SourceTree& tree, std::string* error) {
    std::vector<std::uint8_t> image(kMatchTreeHeaderSize, 0);
    // Stores the header words with the low byte first on any host: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 4; ++b)
            image[static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(b)] =
                static_cast<std::uint8_t>(tree.header[i] >> (8 * b));
    std::size_t offset = kMatchTreeHeaderSize;
    if (!Emit(tree.nodes, image, offset, error)) return {};
    // The image must end where the last record does before it is scrambled, since scrambling and
    // the check below take its full size.
    image.resize(offset);
    MatchTreeScramble(image.data(), image.size());

    // What the engine reads back must be the whole tree.
    MatchTree check;
    // One Count walks the source lists, the other the links of the loaded tree, so a lost subtree
    // shows up as a difference in the number of nodes.
    if (!check.LoadImage(image.data(), image.size()) || Count(check.GetRoot()) != Count(tree.nodes)) {
        *error = "the engine does not read the written file back whole (does a scrambled byte run spell the "
                 "start magic? change a text)";
        return {};
    }
    return image;
}

bool DescribeImage(const std::uint8_t* image, std::size_t size, std::string* text, std::string* error) {
    MatchTree tree;
    if (!tree.LoadImage(image, size)) {
        *error = "not a tree file the engine loads";
        return false;
    }
    std::ostringstream out;
    // Written in decimal, which ParseTree reads back as the same 32-bit words.
    out << "header " << tree.GetHeaderWord(0) << ' ' << tree.GetHeaderWord(1) << ' ' << tree.GetHeaderWord(2) << '\n';
    Describe(tree.GetRoot(), 0, out);
    *text = out.str();
    return true;
}

}  // namespace mdtree
