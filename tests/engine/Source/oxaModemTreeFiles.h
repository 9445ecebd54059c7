#pragma once
// Command-tree files for the tests, written with the tree compiler from source text.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tools/mdtree/mdtree_compiler.h"

namespace oxatreetest {

// The scrambled file image of a tree source; fails the test on a source error.
inline std::vector<std::uint8_t> TreeImage(const std::string& source) {
    mdtree::SourceTree tree;
    std::string error;
    EXPECT_TRUE(mdtree::ParseTree(source, &tree, &error)) << error;
    std::vector<std::uint8_t> image = mdtree::BuildImage(tree, &error);
    EXPECT_FALSE(image.empty()) << error;
    return image;
}

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline void WriteTree(const std::string& path, const std::string& source) { WriteBytes(path, TreeImage(source)); }

}  // namespace oxatreetest
