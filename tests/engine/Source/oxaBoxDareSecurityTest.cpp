// The security box: the complement in both directions, other methods passing frames as they
// are, and two boxes cancelling each other.
#include "oxaBoxDareSecurity.h"

#include <gtest/gtest.h>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "relayTestSupport.h"

namespace {

using relaytest::BottomBox;
using relaytest::Bytes;
using relaytest::TopBox;

// Puts the given number of security boxes between a bottom box that injects frames and a top box
// that writes them. Up() and Down() send one frame through and return what came out at the other
// end.
struct Stack {
    explicit Stack(int boxes, OxaInt method = 1) {
        // Boxes are added from the bottom upwards. The conduit is handed plain pointers, and the
        // stack itself deletes none of them.
        conduit.AddBox(bottom);
        for (int i = 0; i < boxes; ++i) {
            auto* box = new OXABoxDareSecurity(nullptr);
            box->SetProperty(OXAProperty_DareSecurityMethod, method);
            conduit.AddBox(box);
        }
        conduit.AddBox(top);
    }
    ~Stack() { conduit.Close(); }
    Bytes Up(const Bytes& frame) {
        // The last frame is read without a wait, so these tests depend on the frame having reached
        // the top when Inject returns. Down() relies on the same for the other direction.
        bottom->Inject(frame);
        return top->received.Last();
    }
    Bytes Down(const Bytes& frame) {
        EXPECT_EQ(top->Write(frame), OXAResult_NoError);
        return bottom->written.Last();
    }
    OXAConduit conduit{nullptr};
    BottomBox* bottom = new BottomBox;
    TopBox* top = new TopBox;
};

TEST(DareSecurity, TheRegistrarMakesTheBoxWithMethodOne) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    {
        // The inner scope ends the conduit before the core it uses is released.
        OXAConduit conduit(core);
        ASSERT_EQ(conduit.AddBox(OXABoxType_DareSecurity), OXAResult_NoError);
        auto* box = dynamic_cast<OXABoxDareSecurity*>(conduit.TopBox());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetType(), 0x05100A00u);
        EXPECT_STREQ(box->GetClassName(), "OXABoxDareSecurity");
        EXPECT_EQ(box->GetDiagKind(), 17u);
        OxaInt method = 0;
        // Read and set through the conduit, which has to pass the property on to the box.
        EXPECT_EQ(conduit.GetProperty(OXAProperty_DareSecurityMethod, &method), OXAResult_NoError);
        EXPECT_EQ(method, 1u);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_DareSecurityMethod, static_cast<OxaInt>(2)), OXAResult_NoError);
        EXPECT_EQ(conduit.GetProperty(OXAProperty_DareSecurityMethod, &method), OXAResult_NoError);
        EXPECT_EQ(method, 2u);
        char text[OXAPropertyStringSize];
        // The method is an integer, so asking for it as text must be refused and not converted.
        EXPECT_EQ(box->GetProperty(OXAProperty_DareSecurityMethod, text), OXAResult_PropertyTypeMismatch);
    }
    OXACore::Release(core);
}

TEST(DareSecurity, MethodOneComplementsEveryByteBothWays) {
    Stack s(1);
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    const Bytes frame = {0x00, 0xFF, 0x5A};
    EXPECT_EQ(s.Up(frame), (Bytes{0xFF, 0x00, 0xA5}));
    EXPECT_EQ(s.Down(frame), (Bytes{0xFF, 0x00, 0xA5}));
    // The box has to complement a copy or its own buffer; the caller's frame must read the same
    // after both directions.
    EXPECT_EQ(frame, (Bytes{0x00, 0xFF, 0x5A})) << "the sender's bytes were written to";
    // Whole words and the bytes after them.
    for (std::size_t n = 1; n <= 9; ++n) {
        Bytes data(n);
        Bytes complement(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The bytes differ along the frame, so a skipped or swapped one is seen: for n = 3
            // they are 3, 40 and 77, and the complements 252, 215 and 178.
            data[i] = static_cast<std::uint8_t>(i * 37 + n);
            complement[i] = static_cast<std::uint8_t>(~data[i]);
        }
        EXPECT_EQ(s.Up(data), complement) << n;
        EXPECT_EQ(s.Down(data), complement) << n;
    }
}

TEST(DareSecurity, OtherMethodsPassFramesUnchanged) {
    // Takes the value below 1, the one above it and the largest of 32 bits, so the test for the
    // method must be for exactly 1.
    for (const OxaInt method : {OxaInt{0}, OxaInt{2}, OxaInt{0xFFFFFFFFu}}) {
        Stack s(1, method);
        ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
        const Bytes frame = {0x00, 0xFF, 0x5A, 0x01, 0x02};
        EXPECT_EQ(s.Up(frame), frame) << method;
        EXPECT_EQ(s.Down(frame), frame) << method;
    }
}

TEST(DareSecurity, TwoBoxesInARowRestoreTheFrame) {
    // Both boxes have method 1, and complementing a byte twice gives it back: 0x5A becomes 0xA5
    // and then 0x5A again.
    Stack s(2);
    ASSERT_EQ(s.conduit.Open(), OXAResult_NoError);
    Bytes frame(1500);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
    EXPECT_EQ(s.Up(frame), frame);
    EXPECT_EQ(s.Down(frame), frame);
    // Five bytes leave one over after a four-byte word, which the 1500 bytes above do not.
    const Bytes odd = {0x00, 0xFF, 0x5A, 0x77, 0x13};
    EXPECT_EQ(s.Up(odd), odd);
    EXPECT_EQ(s.Down(odd), odd);
}

}  // namespace
