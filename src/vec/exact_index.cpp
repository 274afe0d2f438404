#include "vec/exact_index.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

#include "common/worker_pool.hpp"
#include "vec/kernels.hpp"
#include "vec/top_k.hpp"

namespace vuv::vec {

namespace {

// a * b, or false when it overflows size_t.
bool checked_mul(uint64_t a, uint64_t b, size_t* out) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r) || r > SIZE_MAX / sizeof(float)) return false;
    *out = static_cast<size_t>(r);
    return true;
}

// Normalising is split over the worker pool once a batch has this many new rows; rows are
// independent, so the split changes no bit of the result.
constexpr size_t PARALLEL_ADD_ROWS = 16384;
constexpr size_t ADD_CHUNK_ROWS = 2048;
// Rows scored per kernel call: enough for the kernel's widest tile, small enough to stay
// on the stack.
constexpr size_t SCORE_BLOCK = 64;

}  // namespace

bool Inner::reserve_rows(uint64_t rows) {
    size_t floats;
    if (!checked_mul(dim_, rows, &floats)) return false;
    try {
        if (!rows_.reserve(floats)) return false;
        labels_.reserve(rows);
        deleted_.reserve(rows);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return map_.reserve(rows);
}

Result<Inner, VecError> Inner::create(uint64_t dim, uint64_t max_elements) {
    size_t floats;
    if (!checked_mul(dim, max_elements, &floats) || max_elements > SIZE_MAX / 16)
        return fail(VecError::too_large(dim, max_elements));
    Inner inner;
    inner.dim_ = dim;
    inner.max_elements_ = max_elements;
    if (!inner.reserve_rows(max_elements)) return fail(VecError::out_of_memory("reserving the index"));
    return inner;
}

Result<void, VecError> Inner::add(const float* vecs, size_t n, const int64_t* labels) {
    const uint64_t start = count();
    uint64_t upper;
    if (__builtin_add_overflow(start, n, &upper)) return fail(VecError::too_large(dim_, UINT64_MAX));
    // Reserve for the worst case (every label new) before touching anything, so the loop
    // below cannot fail half-way. Capacity follows max_elements the way it would grow.
    uint64_t grown = max_elements_;
    if (upper > grown) grown = upper - 1 >= (uint64_t{1} << 63) ? upper : std::bit_ceil(upper);
    size_t floats;
    if (!checked_mul(dim_, upper, &floats)) return fail(VecError::too_large(dim_, upper));
    if (grown > upper && rows_.capacity() < floats) {
        size_t grown_floats;
        if (checked_mul(dim_, grown, &grown_floats) && rows_.reserve(grown_floats)) floats = grown_floats;
    }
    if (!reserve_rows(upper)) return fail(VecError::out_of_memory("adding vectors"));

    // Resolve slots in pair order. A label seen before (in the index or earlier in this
    // batch) is rewritten in place afterwards, in pair order, so the last vector wins.
    std::vector<std::pair<size_t, uint64_t>> rewrites;  // (pair index, slot)
    for (size_t i = 0; i < n; ++i) {
        if (auto slot = map_.find(labels[i])) {
            rewrites.emplace_back(i, *slot);
            continue;
        }
        const uint64_t slot = count();
        if (slot >= max_elements_) max_elements_ = std::bit_ceil(slot + 1);
        labels_.push_back(labels[i]);
        deleted_.push_back(0);
        if (!map_.insert_or_assign(labels[i], slot)) throw std::logic_error("label map grew past its reservation");
    }
    rows_.set_size(count() * dim_);

    // New rows come in runs of consecutive pairs that land in consecutive slots.
    struct Chunk {
        const float* src;
        float* dst;
        size_t rows;
    };
    std::vector<Chunk> chunks;
    uint64_t next_slot = start;
    size_t fresh_total = 0;
    auto add_run = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i += ADD_CHUNK_ROWS) {
            const size_t len = std::min(ADD_CHUNK_ROWS, to - i);
            chunks.push_back({vecs + i * dim_, rows_.data() + next_slot * dim_, len});
            next_slot += len;
            fresh_total += len;
        }
    };
    size_t run_start = 0;
    for (const auto& [pair, slot] : rewrites) {
        add_run(run_start, pair);
        run_start = pair + 1;
    }
    add_run(run_start, n);
    if (dim_ != 0) {
        auto work = [&](size_t c) { normalize_rows(chunks[c].src, chunks[c].dst, chunks[c].rows, dim_); };
        if (fresh_total >= PARALLEL_ADD_ROWS) {
            vuv::parallel_for(chunks.size(), work);
        } else {
            for (size_t c = 0; c < chunks.size(); ++c) work(c);
        }
    }
    for (const auto& [pair, slot] : rewrites) {
        normalize_into(vecs + pair * dim_, rows_.data() + slot * dim_, dim_);
        deleted_[slot] = 0;
    }
    return {};
}

Neighbours Inner::scan(const float* q_raw, uint64_t k, bool allow_parallel) const {
    Neighbours out;
    const uint64_t n = count();
    if (n == 0 || k == 0) return out;
    std::vector<float> q(dim_);
    normalize_into(q_raw, q.data(), dim_);

    auto score_range = [&](uint64_t begin, uint64_t end) {
        TopK top(k, end - begin);
        float dist[SCORE_BLOCK];
        for (uint64_t s = begin; s < end; s += SCORE_BLOCK) {
            const size_t len = std::min<uint64_t>(SCORE_BLOCK, end - s);
            distance_rows(rows_.data() + s * dim_, len, dim_, q.data(), dist);
            const uint8_t* del = deleted_.data() + s;
            for (size_t i = 0; i < len; ++i)
                if (del[i] == 0) top.offer(dist[i], s + i);
        }
        return top.take_sorted();
    };

    std::vector<Candidate> best;
    if (!allow_parallel || n < PARALLEL_MIN_SLOTS) {
        best = score_range(0, n);
    } else {
        const size_t ranges = (n + RANGE_SLOTS - 1) / RANGE_SLOTS;
        std::vector<std::vector<Candidate>> parts(ranges);
        vuv::parallel_for(ranges, [&](size_t r) {
            parts[r] = score_range(r * RANGE_SLOTS, std::min<uint64_t>(n, (r + 1) * RANGE_SLOTS));
        });
        size_t total = 0;
        for (const auto& p : parts) total += p.size();
        best.reserve(total);
        for (const auto& p : parts) best.insert(best.end(), p.begin(), p.end());
        // Slot numbers break every tie, so this order is the stable one.
        const size_t keep = std::min<uint64_t>(k, best.size());
        std::partial_sort(best.begin(), best.begin() + keep, best.end(), candidate_before);
        best.resize(keep);
    }
    out.labels.reserve(best.size());
    out.distances.reserve(best.size());
    for (const Candidate& c : best) {
        out.labels.push_back(labels_[c.slot]);
        out.distances.push_back(c.distance);
    }
    return out;
}

Neighbours Inner::query(const float* q, uint64_t k) const { return scan(q, k, true); }
Neighbours Inner::query_single_threaded(const float* q, uint64_t k) const { return scan(q, k, false); }

Result<void, VecError> Inner::mark_deleted(int64_t label) {
    auto slot = map_.find(label);
    if (!slot) return fail(VecError::label_missing(label));
    if (deleted_[*slot] != 0) return fail(VecError::already_deleted(label));
    deleted_[*slot] = 1;
    return {};
}

Result<void, VecError> Inner::unmark_deleted(int64_t label) {
    auto slot = map_.find(label);
    if (!slot) return fail(VecError::label_missing(label));
    if (deleted_[*slot] == 0) return fail(VecError::not_deleted(label));
    deleted_[*slot] = 0;
    return {};
}

Result<std::vector<float>, VecError> Inner::get_items(std::span<const int64_t> labels) const {
    std::vector<uint64_t> slots;
    slots.reserve(labels.size());
    for (int64_t label : labels) {
        auto slot = map_.find(label);
        if (!slot) return fail(VecError::label_missing(label));
        slots.push_back(*slot);
    }
    std::vector<float> out;
    out.reserve(slots.size() * dim_);
    for (uint64_t slot : slots) out.insert(out.end(), row(slot), row(slot) + dim_);
    return out;
}

Result<void, VecError> Inner::resize(uint64_t new_size) {
    if (new_size < count()) return fail(VecError::cannot_shrink(count()));
    max_elements_ = new_size;
    return {};
}

}  // namespace vuv::vec
