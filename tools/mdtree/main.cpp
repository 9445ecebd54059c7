// mdtree: compiles the readable sources of the modem-detection command trees into the scrambled
// .DAT files the engine loads, and shows a .DAT file as source again.
//
//   mdtree compile OUTPUT_FOLDER SOURCE.tree...   each NAME.tree becomes OUTPUT_FOLDER/NAME.DAT
//   mdtree decompile FILE.DAT                     the tree's source on the standard output
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/mdtree/mdtree_compiler.h"

namespace {

// Reads in binary mode, so line ends and image bytes arrive unchanged. An empty file is a success
// with empty bytes; judging the content is left to the parser or the loader.
bool ReadAll(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Drops the folders and a ".tree" at the very end: "a/b/x.tree" gives "x", while "x.tree.old"
// keeps its whole name.
std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind(".tree");
    if (dot != std::string::npos && dot + 5 == name.size()) name.erase(dot);
    return name;
}

// Works through the sources in order and stops at the first failure with exit code 1; files
// already written for earlier sources stay.
int Compile(const std::string& folder, const std::vector<std::string>& sources) {
    for (const std::string& source : sources) {
        std::string text;
        if (!ReadAll(source, &text)) {
            std::cerr << source << ": cannot read\n";
            return 1;
        }
        mdtree::SourceTree tree;
        std::string error;
        if (!mdtree::ParseTree(text, &tree, &error)) {
            std::cerr << source << ": " << error << "\n";
            return 1;
        }
        const std::vector<std::uint8_t> image = mdtree::BuildImage(tree, &error);
        // An empty image is BuildImage's sign of failure, so nothing is written for a tree that
        // fails its check.
        if (image.empty()) {
            std::cerr << source << ": " << error << "\n";
            return 1;
        }
        const std::string output = folder + "/" + BaseName(source) + ".DAT";
        const std::string partial = output + ".part";
        {
            // The bytes go to a .part file first, so a failed write leaves an earlier .DAT as it
            // was. The block closes the stream before the rename below.
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
            if (!out) {
                std::cerr << partial << ": cannot write\n";
                return 1;
            }
        }
        // Both names lie in the same folder, so this is a rename within one file system and not a
        // copy.
        if (std::rename(partial.c_str(), output.c_str()) != 0) {
            std::cerr << output << ": cannot write\n";
            return 1;
        }
    }
    return 0;
}

int Decompile(const std::string& path) {
    std::string bytes;
    if (!ReadAll(path, &bytes)) {
        std::cerr << path << ": cannot read\n";
        return 1;
    }
    std::string text;
    std::string error;
    // The text is printed only after the whole image was described, so a failure puts nothing on
    // the standard output.
    if (!mdtree::DescribeImage(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &text, &error)) {
        std::cerr << path << ": " << error << "\n";
        return 1;
    }
    std::cout << text;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "compile") return Compile(args[1], {args.begin() + 2, args.end()});
    if (args.size() == 2 && args[0] == "decompile") return Decompile(args[1]);
    std::cerr << "usage: mdtree compile OUTPUT_FOLDER SOURCE.tree...\n       mdtree decompile FILE.DAT\n";
    // Wrong usage gives 2, to tell it from the 1 of a failed file.
    return 2;
}
