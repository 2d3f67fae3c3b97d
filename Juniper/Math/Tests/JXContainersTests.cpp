/*
 * Exercises the fixed-size containers for their normal results and for what they do with a bad
 * index, a bad capacity or no content. In the latter cases the expected behaviour is a logged
 * fault and continued execution, with no write outside the object. Tests that inspect faults
 * create the log capture before the offending call, then match fragments of the message, leaving
 * out the path and line number.
 */
#include "Juniper/Math/JXMatrix.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXQueueStats.h"
#include "Juniper/Math/JXVector.h"
#include "Juniper/Math/JXVectorBufferBase.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Restricts a capture to faults of the motion subsystem, so the tests that count lines are not
// upset by other logging.
pvtest::LogFilter motionFaults() {
    pvtest::LogFilter f;
    f.subsystem = "com.veltrix.vantaged.Motion";
    f.type = kPVLogTypeFault;
    return f;
}

TEST(JXQueueTests, OverwritesOldestWhenFull) {
    JXQueue<int, 3> q;
    // The fourth push replaces 1, and index 0 then means the new oldest value, 2.
    for (int v : {1, 2, 3, 4})
        q.push(v);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_TRUE(q.full());
    EXPECT_EQ(q[0], 2);
    EXPECT_EQ(q[1], 3);
    EXPECT_EQ(q[2], 4);
}

TEST(JXQueueTests, CapacitySmallerThanStorageWraps) {
    // The argument limits the ring to 3 of the 8 slots, so it must wrap at 3 and keep 5, 6 and 7.
    JXQueue<int, 8> q(3);
    for (int v = 1; v <= 7; ++v)
        q.push(v);
    EXPECT_EQ(q.capacity(), 3u);
    EXPECT_EQ(q[0], 5);
    EXPECT_EQ(q[2], 7);
}

TEST(JXQueueTests, IndexBetweenSizeAndCapacityIsNotAFault) {
    pvtest::LogCapture capture(motionFaults());
    JXQueue<int, 4> q;
    // Size is 1 and capacity 4: the index check uses the capacity, so reading index 2 logs
    // nothing.
    q.push(9);
    EXPECT_EQ(q[2], 0); // never written: the zero-filled slot
    EXPECT_TRUE(capture.lines().empty());
}

// An index past the capacity logs the condition with its detail and stays inside the queue.
TEST(JXQueueTests, IndexAtCapacityLogsAndStaysInside) {
    pvtest::LogCapture capture(motionFaults());
    // Filled arrays on both sides of the queue reveal a write that lands just before or just after
    // it.
    struct Guarded {
        int before[4];
        JXQueue<int, 3> q;
        int after[4];
    } g;
    std::memset(g.before, 0x5a, sizeof g.before);
    std::memset(g.after, 0x5a, sizeof g.after);
    for (int v : {1, 2, 3, 4})
        g.q.push(v);
    // Index 3 equals the capacity and is the first invalid one; 1000 is far outside. Both are
    // writes, so the returned reference has to point inside the queue.
    g.q[3] = 77;
    g.q[1000] = 78;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.before[i], 0x5a5a5a5a);
        EXPECT_EQ(g.after[i], 0x5a5a5a5a);
    }
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[0].rfind("Assertion failed: i < fCapacity, file ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("JXQueue.h, line "), std::string::npos);
    EXPECT_NE(lines[0].find(",i,3,capacity,3."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(",i,1000,capacity,3."), std::string::npos);
}

TEST(JXQueueTests, SetCapacityOnNonEmptyQueueLogsAndStaysConsistent) {
    pvtest::LogCapture capture(motionFaults());
    JXQueue<int, 10> q;
    // 19 pushes into 10 slots overwrite 9 values, leaving size 10 and head 9, the numbers the
    // logged detail must show.
    for (int v = 0; v < 19; ++v)
        q.push(v);
    q.setCapacity(2);
    EXPECT_TRUE(capture.contains("Assertion failed: fHeadAndSize.fSize == 0 && fHeadAndSize.fHead == 0"));
    EXPECT_TRUE(capture.contains("size,10,head,9."));
    EXPECT_EQ(q.capacity(), 2u);
    // The size has to shrink along with the capacity, or it would exceed the ring.
    EXPECT_EQ(q.size(), 2u);
    // Pushing 100 to 104 must leave 103 and 104. This shows that the head follows the new
    // capacity, since a head still at 9 would lie outside a ring of two.
    for (int v = 0; v < 5; ++v)
        q.push(100 + v);
    EXPECT_EQ(q[0], 103);
    EXPECT_EQ(q[1], 104);
}

TEST(JXQueueTests, SetCapacityZeroKeepsAndOversizeIsCut) {
    pvtest::LogCapture capture(motionFaults());
    JXQueue<float, 5> q(4);
    // Zero is ignored without a fault, whereas 6 exceeds the storage of 5, is cut to 5 and logs
    // once.
    q.setCapacity(0);
    EXPECT_EQ(q.capacity(), 4u);
    EXPECT_TRUE(capture.lines().empty());
    q.setCapacity(6);
    EXPECT_EQ(q.capacity(), 5u);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(JXQueueTests, GetComaprisonFromStart) {
    JXQueue<float, 8> q;
    for (float v : {5.0f, 9.0f, 1.0f, 7.0f, 3.0f})
        q.push(v);
    // The comparison decides which value wins: greater selects the largest, less the smallest.
    auto greater = [](float a, float b) { return a > b ? 1 : 0; };
    auto less = [](float a, float b) { return a < b ? 1 : 0; };
    EXPECT_EQ(q.getComaprison(greater), 9.0f);
    EXPECT_EQ(q.getComaprison(less), 1.0f);
    // Starting at 2 skips 5 and 9, so the largest of 1, 7 and 3 is expected.
    EXPECT_EQ(q.getComaprison(greater, 2), 7.0f);
    EXPECT_EQ(q.getComaprison(greater, 6), 0.0f); // start past the size: element start itself

    pvtest::LogCapture capture(motionFaults());
    JXQueue<float, 4> empty;
    // An empty queue logs the fault and still returns a value, the zero of an unwritten slot.
    EXPECT_EQ(empty.getComaprison(greater, 1), 0.0f);
    EXPECT_TRUE(capture.contains("Assertion failed: n > 0, file "));
}

TEST(JXQueueStatsTests, VarianceOnlyFromThreeSamples) {
    JXQueueStats<8> stats;
    stats.fWindow.push(1.0f);
    stats.fWindow.push(3.0f);
    // The window is filled directly here, so the flag is set by hand; update() clears it.
    stats.fDirty = true;
    stats.update();
    EXPECT_FLOAT_EQ(stats.fMean, 2.0f);
    // Two samples give a mean, but the variance stays 0 until there are three.
    EXPECT_FLOAT_EQ(stats.fVariance, 0.0f);
    EXPECT_FALSE(stats.fDirty);
    stats.fWindow.push(5.0f);
    // fDirty is still false at this point, yet the results must change: update() does not depend
    // on the flag being set.
    stats.update();
    EXPECT_FLOAT_EQ(stats.fMean, 3.0f);
    // The deviations from 3 are -2, 0 and 2, so the squares sum to 8 and are divided by the count,
    // 3, not by 2.
    EXPECT_FLOAT_EQ(stats.fVariance, 8.0f / 3.0f);

    JXQueueStats<4> none;
    none.update();
    EXPECT_EQ(none.fMean, 0.0f);
}

TEST(JXVectorTests, IndexChecksStayInside) {
    pvtest::LogCapture capture(motionFaults());
    struct Guarded {
        JXVector<float, 3> v;
        float after;
    } g{{1.0f, 2.0f, 3.0f}, 42.0f};
    // The const reference selects the read-only operator, and the write through g.v the other one,
    // so both checks are covered.
    const JXVector<float, 3>& cv = g.v;
    EXPECT_EQ(cv[2], 3.0f);
    (void)cv[3];
    g.v[7] = 9.0f;
    EXPECT_EQ(g.after, 42.0f);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Assertion failed: i < N, file ", 0), 0u);
    EXPECT_NE(lines[0].find(",invalid index 3 >= 3."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(",invalid index 7 >= 3."), std::string::npos);
}

TEST(JXMatrixTests, ColumnMajorStorage) {
    JXMatrix<float, 3, 3> m;
    // Element (row, col) is stored at col * 3 + row: (1, 0) is element 1 and (0, 1) is element 3.
    m(1, 0) = 5.0f;
    m(0, 1) = 6.0f;
    EXPECT_EQ(m[1], 5.0f);
    EXPECT_EQ(m[3], 6.0f);
}

TEST(JXMatrixTests, BadRowColumnAndElementLogAndStayInside) {
    pvtest::LogCapture capture(motionFaults());
    struct Guarded {
        JXMatrix<float, 2, 2> m;
        float after;
    } g;
    g.after = 42.0f;
    // Column-major, (2, 0) would be element 2, which is inside the storage, so only a separate row
    // check can notice it.
    g.m(2, 0) = 1.0f;
    g.m(0, 5) = 1.0f;
    g.m[4] = 1.0f;
    EXPECT_EQ(g.after, 42.0f);
    auto lines = capture.lines();
    // One line per bad access, in call order: a rejected row or column must not raise an element
    // fault as well.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Assertion failed: row < M, file "), std::string::npos);
    EXPECT_NE(lines[0].find(",invalid row 2 > 2."), std::string::npos);
    EXPECT_NE(lines[1].find("Assertion failed: col < N, file "), std::string::npos);
    EXPECT_NE(lines[1].find(",invalid col 5 > 2."), std::string::npos);
    EXPECT_NE(lines[2].find("Assertion failed: ldx < M*N, file "), std::string::npos);
    EXPECT_NE(lines[2].find(",invalid element 4 >= 4."), std::string::npos);
}

TEST(JXMatrixTests, Products) {
    JXMatrix3f a;
    JXMatrix3f b;
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) {
            // a holds 1 to 9 row by row; b is not symmetric, so swapped indices would show up in
            // the sums.
            a(r, c) = float(r * 3 + c + 1);
            b(r, c) = float((r + 2 * c) % 4);
        }
    JXMatrix3f c;
    JXMatrixProduct(c, a, b);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t col = 0; col < 3; ++col) {
            float sum = 0;
            for (std::size_t k = 0; k < 3; ++k)
                sum += a(r, k) * b(k, col);
            EXPECT_FLOAT_EQ(c(r, col), sum);
        }
    JXMatrixProduct(a, a, JXMatrix3f::identity()); // aliasing the output
    // The identity must leave a unchanged, so row 2, column 1 is still 2 * 3 + 1 + 1 = 8.
    EXPECT_EQ(a(2, 1), 8.0f);

    JXMatrix3f outer;
    JXMatrixOuterProduct(outer, JXVector3f(1.0f, 2.0f, 3.0f), JXVector3f(4.0f, 5.0f, 6.0f));
    // Row 1, column 2 is 2 * 6; with the two vectors swapped it would be 3 * 5 = 15.
    EXPECT_EQ(outer(1, 2), 12.0f);
    EXPECT_EQ(outer(2, 0), 12.0f);

    JXVector3f y;
    // This vector subtracts column 2 from column 0, giving -2 in each row.
    JXMatrixVectorProduct(y, a, JXVector3f(1.0f, 0.0f, -1.0f));
    EXPECT_EQ(y[0], 1.0f - 3.0f);
    EXPECT_EQ(y[2], 7.0f - 9.0f);
}

TEST(JXVectorBufferBaseTests, MeanAndBack) {
    JXVectorBufferBase<float, 3, 4> buffer;
    // Five pushes into four places drop the first vector, so positions 0 to 3 hold 2 to 5.
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f})
        buffer.push(JXVector<float, 3>(v, 2 * v, -v));
    // The second argument is an exclusive end: positions 1 and 2 are averaged.
    JXVector<float, 3> m = buffer.mean(1, 3); // elements 3 and 4
    EXPECT_FLOAT_EQ(m[0], 3.5f);
    EXPECT_FLOAT_EQ(m[1], 7.0f);
    EXPECT_FLOAT_EQ(buffer.back()[2], -5.0f);
    EXPECT_FLOAT_EQ(buffer.mean()[0], 3.5f);
}

TEST(JXVectorBufferBaseTests, EmptyBufferLogs) {
    pvtest::LogCapture capture(motionFaults());
    // Both calls must return after logging, since the checks below run only if execution
    // continues.
    JXVectorBufferBase<float, 3, 4> buffer;
    (void)buffer.mean(0, 2);
    (void)buffer.back();
    EXPECT_TRUE(capture.contains("Assertion failed: !empty(), file "));
    EXPECT_TRUE(capture.contains(",mean() on empty buffer."));
    EXPECT_TRUE(capture.contains(",back() on empty buffer."));
}

} // namespace
