/*
 * Tests a fixed-size byte buffer that collects a packet through AddData. AddData copies bytes to
 * the write pointer and moves it on, or refuses the whole request with OXAResult_OutOfMemory and
 * leaves the length unchanged. Reset rewinds the buffer for reuse, with or without clearing it. A
 * derived class shows that GetRemaining and IsComplete can be redefined for framing without
 * changing what AddData accepts.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "oxaPacketBuffer.h"
#include "tests/support/log_capture.h"

namespace {

// Writes an address as the buffer's log messages do, in upper-case hex after 0x without padding;
// the output of %p varies between platforms.
std::string Hex(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIXPTR, reinterpret_cast<std::uintptr_t>(p));
    return text;
}

TEST(OXAPacketBufferTest, TenBytesFitAndTheEleventhIsRefused)
{
    OXAPacketBuffer buffer(10);
    EXPECT_EQ(buffer.GetSize(), 10u);
    EXPECT_EQ(buffer.GetRemaining(), 10u);
    EXPECT_EQ(buffer.AddData("0123456789", 10), 0u);
    EXPECT_EQ(buffer.GetLength(), 10u);
    EXPECT_EQ(buffer.GetRemaining(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetStart()), 10), "0123456789");
    EXPECT_EQ(buffer.GetWritePointer(), buffer.GetStart() + 10);

    mivtest::LogCapture capture;
    EXPECT_EQ(buffer.AddData("x", 1), OXAResult_OutOfMemory);
    EXPECT_NE(capture.Stdout().find("OXAPacketBuffer::AddData(): trying to add 1 bytes, but only 0 remain\n"),
              std::string::npos);
    EXPECT_EQ(buffer.GetLength(), 10u);
    EXPECT_EQ(buffer.GetRemaining(), 0u);
    // A full block doesn't count as a complete packet in the plain buffer class.
    EXPECT_FALSE(buffer.IsComplete());
}

// A count near 2^32 must not wrap the room test and overrun the block.
TEST(OXAPacketBufferTest, HugeCountsAreRefusedWithoutWrapping)
{
    OXAPacketBuffer buffer(16);
    ASSERT_EQ(buffer.AddData("abcd", 4), 0u);
    // With 4 bytes used, adding 0xFFFFFFFD in 32 bits gives 1, which would seem to fit into 16; 13
    // is just one more than the 12 bytes left.
    for (std::uint32_t count : {0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFF0u, 13u}) {
        mivtest::LogCapture quiet;
        EXPECT_EQ(buffer.AddData(nullptr, count), OXAResult_OutOfMemory) << count;
        EXPECT_EQ(buffer.GetLength(), 4u);
    }
    EXPECT_EQ(buffer.AddData(nullptr, 12), 0u);
    EXPECT_EQ(buffer.GetRemaining(), 0u);
}

TEST(OXAPacketBufferTest, NoSourceOnlyAdvances)
{
    OXAPacketBuffer buffer(8);
    ASSERT_EQ(buffer.AddData("abcdefgh", 8), 0u);
    buffer.Reset(false);
    // A null source leaves the old a, b and c in place and only moves the write pointer, so Z then
    // replaces d.
    EXPECT_EQ(buffer.AddData(nullptr, 3), 0u);
    EXPECT_EQ(buffer.AddData("Z", 1), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetStart()), 8), "abcZefgh");
    EXPECT_EQ(buffer.GetLength(), 4u);
}

TEST(OXAPacketBufferTest, ResetKeepsOrZeroesTheBytes)
{
    OXAPacketBuffer buffer(6);
    ASSERT_EQ(buffer.AddData("abcdef", 6), 0u);
    buffer.Reset(false);
    EXPECT_EQ(buffer.GetLength(), 0u);
    EXPECT_EQ(buffer.GetRemaining(), 6u);
    EXPECT_EQ(buffer.GetWritePointer(), buffer.GetStart());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetStart()), 6), "abcdef");
    ASSERT_EQ(buffer.AddData("xy", 2), 0u);
    buffer.Reset(true);
    EXPECT_EQ(buffer.GetLength(), 0u);
    // All six bytes are zero, although only two were written since the last rewind.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetStart()), 6), std::string(6, '\0'));
}

TEST(OXAPacketBufferTest, SizeZeroBecomesSixteenKilobytes)
{
    // Capturing starts first because the constructor itself logs the message.
    mivtest::LogCapture capture;
    OXAPacketBuffer buffer(0);
    EXPECT_NE(
        capture.Stdout().find("OXAPacketBuffer::OXAPacketBuffer(): growable buffers not implemented, assuming 16384\n"),
        std::string::npos);
    EXPECT_EQ(buffer.GetSize(), 16384u);
    EXPECT_EQ(buffer.AddData(nullptr, 16384), 0u);
    mivtest::LogCapture quiet;
    EXPECT_EQ(buffer.AddData(nullptr, 1), OXAResult_OutOfMemory);
}

TEST(OXAPacketBufferTest, LifeAndAddsAreWhispered)
{
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    const char data[] = "abc";
    std::string self;
    {
        OXAPacketBuffer buffer(32);
        // The address is noted while the buffer exists, for the message its destructor writes at
        // the end of the block.
        self = Hex(&buffer);
        buffer.AddData(data, 3);
    }
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("new OXAPacketBuffer(32)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("OXAPacketBuffer::AddData(" + Hex(data) + ", 3)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("delete OXAPacketBuffer() @ " + self + "\n"), std::string::npos) << out;
}

// Framing classes redefine what is still missing; the room test of AddData stays the buffer's.
struct TwoByteFrames : OXAPacketBuffer {
    TwoByteFrames() : OXAPacketBuffer(8) {}
    std::uint32_t GetRemaining() override { return GetLength() < 2 ? 2 - GetLength() : 0; }
    bool IsComplete() override { return GetLength() >= 2; }
};

TEST(OXAPacketBufferTest, FramingClassesRedefineRemainingAndComplete)
{
    TwoByteFrames frames;
    OXAPacketBuffer& base = frames;
    EXPECT_EQ(base.GetRemaining(), 2u);
    EXPECT_FALSE(base.IsComplete());
    // Five bytes are accepted although GetRemaining asked for 2, since AddData checks the 8-byte
    // block; the three added later fill it exactly.
    EXPECT_EQ(base.AddData("abcde", 5), 0u);
    EXPECT_TRUE(base.IsComplete());
    EXPECT_EQ(base.GetRemaining(), 0u);
    EXPECT_EQ(base.AddData("xyz", 3), 0u);  // there is still room in the block
}

}  // namespace
