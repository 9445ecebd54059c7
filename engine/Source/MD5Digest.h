#pragma once
#include <cstddef>
#include <cstdint>

// The MD5 message digest (RFC 1321), for CHAP responses, the reconnect handler's values and
// L2TP's tunnel authentication and hidden attributes.
//
// A digest is Init, any number of Updates, Final. Final wipes the context, so the next digest
// begins with Init again. One context belongs to one caller at a time.
class MD5Digest {
public:
    // Leaves the context undefined until Init.
    MD5Digest() {}

    void Init();
    // Takes length more message bytes; every completed 64-byte block is transformed.
    void Update(const void* input, std::size_t length);
    // Pads, writes the 16-byte digest to digest, then sets the whole context to zero.
    void Final(std::uint8_t* digest);
    // Compresses one 64-byte block into the state.
    void Transform(const std::uint8_t* block);

private:
    void TransformBlocks(const std::uint8_t* data, std::size_t blocks);

    std::uint32_t m_state[4];  // A, B, C, D
    std::uint32_t m_count[2];  // message bits modulo 2^64, low word first
    std::uint8_t m_block[64];  // input not yet transformed
};

static_assert(sizeof(MD5Digest) == 88, "the context is state, bit count and block");

// Fills four words, first to last, with GenerateMagicNumber: 128 unpredictable bits, no word 0.
void FillRandom128(std::uint32_t* words);
