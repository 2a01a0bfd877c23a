// Decoding of the face networks' outputs: anchor boxes grouped by overlap and
// merged by score-weighted voting, the detection-output layer's rows, and the
// arg-max of SimCC landmark bins.
#include "skin/faces/FaceDecoders.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstring>

namespace Faces {

namespace {

// Stable, so equal scores keep their input order and the result is repeatable. A limit of 0
// empties the list; a negative one keeps everything.
void SortByScore(std::vector<Face>& faces, int limit)
{
    std::stable_sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.score > b.score; });
    if (limit >= 0 && faces.size() > static_cast<size_t>(limit))
        faces.resize(static_cast<size_t>(limit));
}

} // namespace

void Diagnostic(std::FILE* log, const char* format, ...)
{
    if (!log)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
}

// Both boxes must be in the same units. Two 2 x 2 boxes shifted by 1 along x share 2 of 6, so the
// result is 0.33.
float Overlap(const Face& a, const Face& b)
{
    const float ix = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const float iy = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    // Written as a negated test so that a NaN extent also gives 0.
    if (!(ix > 0.0f) || !(iy > 0.0f))
        return 0.0f;
    const float inter = ix * iy;
    const float uni = a.width * a.height + b.width * b.height - inter;
    return uni > 0.0f ? inter / uni : 0.0f;
}

// The sums run in double. Scores 0.9 and 0.6 at x 0.10 and 0.20 give (0.09 + 0.12) / 1.5 = 0.14,
// nearer the stronger box.
Face VoteBox(const std::vector<Face>& group)
{
    double sx = 0, sy = 0, sw = 0, sh = 0, sum = 0;
    for (const Face& f : group) {
        sx += double(f.score) * f.x;
        sy += double(f.score) * f.y;
        sw += double(f.score) * f.width;
        sh += double(f.score) * f.height;
        sum += f.score;
    }
    Face out;
    // An empty group, or one whose scores are all 0, leaves the zero box instead of dividing by 0.
    if (sum > 0) {
        out.x = static_cast<float>(sx / sum);
        out.y = static_cast<float>(sy / sum);
        out.width = static_cast<float>(sw / sum);
        out.height = static_cast<float>(sh / sum);
    }
    return out;
}

void GroupCandidates(std::vector<Face>& faces, std::vector<Face> candidates, int W, int H, float x0, float y0,
                     const DetectParams& params, std::FILE* log)
{
    SortByScore(candidates, params.candidateLimit);

    // Faces already in the vector count towards faceLimit, and a negative limit acts as 0. Each
    // pass removes at least the leader, so the loop ends.
    while (!candidates.empty() && faces.size() < static_cast<size_t>(std::max(params.faceLimit, 0))) {
        const Face lead = candidates.front();
        std::vector<Face> group{lead};
        std::vector<Face> rest;
        for (size_t i = 1; i < candidates.size(); ++i) {
            // Candidates are compared with the leader alone, not with the other members, so a
            // chain of overlapping boxes can split into several faces. rest keeps the sorted
            // order, which makes its front the next leader.
            if (Overlap(lead, candidates[i]) >= params.overlapThreshold)
                group.push_back(candidates[i]);
            else
                rest.push_back(candidates[i]);
        }
        Diagnostic(log, "Face score %g (%g,%g, %gx%g), group %lu faces\n", lead.score, lead.x, lead.y, lead.width,
                     lead.height, static_cast<unsigned long>(group.size()));
        Face f = VoteBox(group);
        Diagnostic(log, "  Box voting result %g,%g, %gx%g\n", f.x, f.y, f.width, f.height);
        // Scaling to pixels comes first and the origin is added after it, since the origin is
        // already in pixels.
        f.x *= W;
        f.y *= H;
        f.width *= W;
        f.height *= H;
        Diagnostic(log, "  Scaled result %g,%g, %gx%g\n", f.x, f.y, f.width, f.height);
        f.x += x0;
        f.y += y0;
        faces.push_back(f);
        candidates = std::move(rest);
    }
}

DecodeStatus DecodeAnchors(std::vector<Face>& faces, const Tensor& out0, const Tensor& out1, int W, int H, float x0,
                           float y0, const DetectParams& params, std::FILE* log)
{
    // Both outputs must hold a full row for every anchor read from them.
    const int rows0 = out0.w >= 4 ? out0.Rows() : 0;
    const int rows1 = out1.w >= 2 ? out1.Rows() : 0;
    // The widths are tested again because two tensors that are both too narrow give 0 rows each
    // and would pass as equal.
    if (W <= 0 || H <= 0 || rows0 != rows1 || out0.w < 4 || out1.w < 2) {
        Diagnostic(log, "output_shape mismatch\n");
        return DecodeStatus::Mismatch;
    }
    const int rows = rows0;
    static const int strides[3] = {8, 16, 32};
    static const float sizes[3][2] = {{16, 32}, {64, 128}, {256, 512}};
    std::vector<Face> candidates;
    float maxScore = -INFINITY;
    int64_t j = 0;
    for (int si = 0; si < 3; ++si) {
        const int s = strides[si];
        // Rounded up, so a partial cell at the edge still has anchors. For 960 x 540 the grids are
        // 120 x 68, 60 x 34 and 30 x 17, which makes 10710 cells and 21420 rows.
        const int gridH = (H + s - 1) / s, gridW = (W + s - 1) / s;
        for (int r = 0; r < gridH; ++r)
            for (int c = 0; c < gridW; ++c)
                for (int a = 0; a < 2; ++a, ++j) {
                    // Checked before the row is read. Every failure return comes before
                    // GroupCandidates, so faces is then unchanged.
                    if (j >= rows) {
                        Diagnostic(log, "output_shape overrun\n");
                        return DecodeStatus::Overrun;
                    }
                    const int row = static_cast<int>(j);
                    const float score = out1.At(row, 1);
                    maxScore = std::max(maxScore, score);
                    // The negated test also drops a NaN score. The continue still advances j,
                    // which steps in the loop header, so rows and anchors stay in line.
                    if (!(score >= params.scoreThreshold))
                        continue;
                    const float L = sizes[si][a];
                    const float cx = (c + 0.5f) * s / W, cy = (r + 0.5f) * s / H;
                    Face f;
                    // Sizes go through exp and stay positive; a delta of 0 gives the anchor's own
                    // size L, as a fraction of the image.
                    f.width = L / W * std::exp(0.2f * out0.At(row, 2));
                    f.height = L / H * std::exp(0.2f * out0.At(row, 3));
                    // The delta moves the centre by a tenth of the anchor size per unit: with L =
                    // 16, a delta of 1 is 1.6 pixels. Half the decoded width then turns centre
                    // into left edge, so the width must be set first.
                    f.x = 0.1f * out0.At(row, 0) * L / W + cx - f.width / 2;
                    f.y = 0.1f * out0.At(row, 1) * L / H + cy - f.height / 2;
                    f.score = score;
                    if (W * f.width >= params.minimumSize && H * f.height >= params.minimumSize)
                        candidates.push_back(f);
                }
    }
    // Rows left over mean the tensor belongs to another input size, and the boxes read so far
    // would be misplaced.
    if (j != rows) {
        Diagnostic(log, "output_shape mismatch\n");
        return DecodeStatus::Mismatch;
    }
    Diagnostic(log, "maxScore = %g\n", maxScore);
    GroupCandidates(faces, std::move(candidates), W, H, x0, y0, params, log);
    return DecodeStatus::Ok;
}

// Rows are taken as finished boxes: there is no grouping or voting, only candidateLimit caps their
// number, and each face keeps its score.
DecodeStatus DecodeDetectionOutput(std::vector<Face>& faces, const Tensor& out, int W, int H, float x0, float y0,
                                   const DetectParams& params, std::FILE* log)
{
    if (out.w < 6) {
        Diagnostic(log, "output_shape mismatch\n");
        return DecodeStatus::Mismatch;
    }
    std::vector<Face> kept;
    float maxScore = -INFINITY;
    for (int row = 0; row < out.Rows(); ++row) {
        const float score = out.At(row, 1);
        maxScore = std::max(maxScore, score);
        if (!(score >= params.scoreThreshold))
            continue;
        Face f;
        f.x = x0 + W * out.At(row, 2);
        f.y = y0 + H * out.At(row, 3);
        // The row holds edges, so the size is a difference and the origin drops out: W = 100 with
        // edges 0.2 and 0.5 gives 30.
        f.width = W * out.At(row, 4) - W * out.At(row, 2);
        f.height = H * out.At(row, 5) - H * out.At(row, 3);
        f.score = score;
        Diagnostic(log, "Face score %g (%g,%g, %gx%g)\n", f.score, f.x, f.y, f.width, f.height);
        if (f.width >= params.minimumSize && f.height >= params.minimumSize)
            kept.push_back(f);
    }
    Diagnostic(log, "maxScore = %g\n", maxScore);
    // Only the new faces are sorted and cut; those already in the vector stay ahead of them.
    SortByScore(kept, params.candidateLimit);
    faces.insert(faces.end(), kept.begin(), kept.end());
    return DecodeStatus::Ok;
}

DecodeStatus DecodeSimcc(std::vector<Point>& points, const Tensor& simccX, const Tensor& simccY, std::FILE* log)
{
    constexpr int kPoints = 68;
    // Set before the shape check, so a mismatch still leaves 68 points at (-1, -1).
    points.assign(kPoints, Point{});
    if (simccX.w < 1 || simccY.w < 1 || simccX.Rows() < kPoints || simccY.Rows() < kPoints) {
        Diagnostic(log, "output_shape mismatch\n");
        return DecodeStatus::Mismatch;
    }
    auto argMax = [](const Tensor& t, int row, float& best) {
        int at = 0;
        best = t.At(row, 0);
        // The strict comparison keeps the first of equal bins.
        for (int b = 1; b < t.w; ++b)
            if (t.At(row, b) > best) {
                best = t.At(row, b);
                at = b;
            }
        return at;
    };
    for (int k = 0; k < kPoints; ++k) {
        float mx, my;
        const int bx = argMax(simccX, k, mx), by = argMax(simccY, k, my);
        // Bins are half a pixel wide: bin 301 becomes 150.5. One axis without a positive maximum
        // discards the whole point.
        if (mx > 0.0f && my > 0.0f)
            points[k] = {0.5f * bx, 0.5f * by};
    }
    return DecodeStatus::Ok;
}

Tensor DetectorInput(const Image& image)
{
    Tensor t("input", image.width, image.height, 3);
    // In plane order B, G, R, unlike the means in LandmarksInput.
    static const float mean[3] = {104.0f, 117.0f, 123.0f};
    // Brings any depth to 0..255: with white 65535, a full sample becomes 255 and its B plane
    // value 151.
    const float k = 255.0f / image.white;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int p = 0; p < 3; ++p)  // planes B, G, R
                t.At(y, x, p) = k * image.Raw(x, y, 2 - p) - mean[p];
    return t;
}

Tensor LandmarksInput(const Image& image)
{
    Tensor t("input", image.width, image.height, 3);
    // Means and deviations are on the 0..255 scale, hence k below. A full red sample gives (255 -
    // 123.675) / 58.395, about 2.25.
    static const float mean[3] = {123.675f, 116.28f, 103.53f};
    static const float dev[3] = {58.395f, 57.12f, 57.375f};
    const float k = 255.0f / image.white;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int p = 0; p < 3; ++p)  // planes R, G, B
                t.At(y, x, p) = (k * image.Raw(x, y, p) - mean[p]) / dev[p];
    return t;
}

} // namespace Faces
