#include "ControlFrameReader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velko::endpoint::ControlFrameReader;
using velko::endpoint::Frame;
using velko::endpoint::KernelPolicyError;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Frame payload(std::size_t size, char fill) { return Frame(size, static_cast<std::uint8_t>(fill)); }

Bytes stream(const std::vector<Frame>& frames) {
    Bytes out;
    for (const auto& f : frames) {
        auto h = header(static_cast<std::uint32_t>(f.size()));
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Feeds the pieces [0,a), [a,b), [b,n) and collects every frame; fails the test on an error.
std::vector<Frame> feedSplit(const Bytes& bytes, std::size_t a, std::size_t b) {
    ControlFrameReader reader;
    std::vector<Frame> out;
    for (auto [from, to] : {std::pair{std::size_t{0}, a}, std::pair{a, b}, std::pair{b, bytes.size()}}) {
        auto cut = reader.feed(std::span(bytes.data() + from, to - from));
        EXPECT_TRUE(cut.ok());
        if (!cut.ok()) return out;
        for (auto& f : cut.value()) out.push_back(std::move(f));
    }
    EXPECT_EQ(reader.buffered(), 0u);
    return out;
}

}  // namespace

TEST(ControlFrameReader, LengthPrefixIsBigEndian) {
    // A 300-byte payload is announced by 00 00 01 2C.
    Bytes bytes = {0x00, 0x00, 0x01, 0x2C};
    Frame body = payload(300, 'p');
    bytes.insert(bytes.end(), body.begin(), body.end());
    ControlFrameReader reader;
    auto cut = reader.feed(bytes);
    ASSERT_TRUE(cut.ok());
    ASSERT_EQ(cut.value().size(), 1u);
    EXPECT_EQ(cut.value()[0], body);
}

TEST(ControlFrameReader, SplitAtEveryPairOfBoundariesYieldsTheSameFrames) {
    const std::vector<Frame> frames = {payload(1, 'a'), payload(7, 'b'), payload(3, 'c'), payload(20, 'd')};
    const Bytes bytes = stream(frames);
    for (std::size_t a = 0; a <= bytes.size(); ++a) {
        for (std::size_t b = a; b <= bytes.size(); ++b) {
            ASSERT_EQ(feedSplit(bytes, a, b), frames) << "split at " << a << " and " << b;
        }
    }
}

TEST(ControlFrameReader, OneByteAtATimeAndManyFramesInOneRead) {
    std::vector<Frame> frames;
    for (int i = 0; i < 50; ++i) frames.push_back(payload(1 + (i * 37) % 300, static_cast<char>('A' + i % 26)));
    const Bytes bytes = stream(frames);

    ControlFrameReader whole;
    auto cut = whole.feed(bytes);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut.value(), frames);

    ControlFrameReader bytewise;
    std::vector<Frame> got;
    for (std::uint8_t byte : bytes) {
        auto part = bytewise.feed(std::span(&byte, 1));
        ASSERT_TRUE(part.ok());
        for (auto& f : part.value()) got.push_back(std::move(f));
    }
    EXPECT_EQ(got, frames);
}

TEST(ControlFrameReader, LargestFrameIsAccepted) {
    const std::vector<Frame> frames = {payload(1'048'576, 'x'), payload(2, 'y')};
    const Bytes bytes = stream(frames);
    EXPECT_EQ(feedSplit(bytes, 3, 600'000), frames);
}

TEST(ControlFrameReader, BadLengthWordsEmptyTheReaderAndDiscardTheCall) {
    struct Case {
        const char* name;
        std::uint32_t length;
        const char* text;
    };
    const Case cases[] = {
        {"zero", 0, "badFrame(\"zero-length frame\")"},
        {"one above the limit", 1'048'577, "badFrame(\"oversize frame\")"},
        {"largest word", 0xFFFFFFFF, "badFrame(\"oversize frame\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlFrameReader reader;
        // A partial frame from an earlier call, a good frame and the bad word in this call.
        Bytes first = stream({payload(5, 'g')});
        first.resize(3);
        ASSERT_TRUE(reader.feed(first).ok());
        Bytes rest = {0, 5, 'g', 'g', 'g', 'g', 'g'};
        rest.erase(rest.begin(), rest.begin() + 1);  // completes the first frame
        auto bad = header(c.length);
        rest.insert(rest.end(), bad.begin(), bad.end());
        rest.insert(rest.end(), {'z', 'z'});
        auto cut = reader.feed(rest);
        ASSERT_FALSE(cut.ok());
        EXPECT_EQ(cut.error().describe(), c.text);
        EXPECT_EQ(cut.error().kind(), KernelPolicyError::Case::badFrame);
        EXPECT_EQ(reader.buffered(), 0u);

        // The reader starts afresh after the error.
        auto next = reader.feed(stream({payload(4, 'n')}));
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(next.value(), std::vector<Frame>{payload(4, 'n')});
    }
}

TEST(ControlFrameReader, ResetForgetsAPartialFrame) {
    ControlFrameReader reader;
    Bytes partial = stream({payload(10, 'p')});
    partial.resize(8);
    ASSERT_TRUE(reader.feed(partial).ok());
    EXPECT_EQ(reader.buffered(), 8u);
    reader.reset();
    auto cut = reader.feed(stream({payload(2, 'q')}));
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut.value(), std::vector<Frame>{payload(2, 'q')});
}
