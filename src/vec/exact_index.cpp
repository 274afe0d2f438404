#include "vec/exact_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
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

Result<Inner::PendingRows, VecError> Inner::add_raw(const int64_t* labels, size_t n,
                                                   const std::function<void(size_t, float*)>& fill) {
    const uint64_t start = count();
    uint64_t upper;
    if (__builtin_add_overflow(start, n, &upper)) return fail(VecError::too_large(dim_, UINT64_MAX));
    // Reserve for the worst case (every label new) before touching anything, so the loop
    // below cannot fail half-way. Capacity follows max_elements the way it will grow.
    size_t floats;
    if (!checked_mul(dim_, upper, &floats)) return fail(VecError::too_large(dim_, upper));
    if (upper > max_elements_ && upper - 1 < (uint64_t{1} << 63) && rows_.capacity() < floats) {
        size_t grown_floats;
        if (checked_mul(dim_, std::bit_ceil(upper), &grown_floats)) (void)rows_.reserve(grown_floats);
    }
    if (!reserve_rows(upper)) return fail(VecError::out_of_memory("adding vectors"));

    PendingRows pending;
    pending.fresh_begin = start;
    for (size_t i = 0; i < n; ++i) {
        uint64_t slot;
        if (auto found = map_.find(labels[i])) {
            slot = *found;
            deleted_[slot] = 0;
            if (slot < start) pending.rewritten.push_back(slot);
        } else {
            slot = count();
            if (slot >= max_elements_) max_elements_ = std::bit_ceil(slot + 1);
            labels_.push_back(labels[i]);
            deleted_.push_back(0);
            if (!map_.insert_or_assign(labels[i], slot))
                throw std::logic_error("label map grew past its reservation");
        }
        fill(i, rows_.data() + slot * dim_);  // within the reservation made above
    }
    rows_.set_size(count() * dim_);
    pending.fresh_end = count();
    std::sort(pending.rewritten.begin(), pending.rewritten.end());
    pending.rewritten.erase(std::unique(pending.rewritten.begin(), pending.rewritten.end()),
                            pending.rewritten.end());
    return pending;
}

void Inner::normalize_pending(const PendingRows& pending) {
    if (dim_ == 0) return;
    // Each touched row is normalised exactly once, in place: normalising twice could
    // change bits. Rows are independent, so splitting them over the pool changes nothing.
    const uint64_t fresh = pending.fresh_end - pending.fresh_begin;
    const size_t chunks = (fresh + ADD_CHUNK_ROWS - 1) / ADD_CHUNK_ROWS;
    auto work = [&](size_t c) {
        const uint64_t begin = pending.fresh_begin + c * ADD_CHUNK_ROWS;
        const uint64_t rows = std::min<uint64_t>(ADD_CHUNK_ROWS, pending.fresh_end - begin);
        float* p = rows_.data() + begin * dim_;
        normalize_rows(p, p, rows, dim_);
    };
    if (fresh >= PARALLEL_ADD_ROWS) {
        vuv::parallel_for(chunks, work);
    } else {
        for (size_t c = 0; c < chunks; ++c) work(c);
    }
    for (uint64_t slot : pending.rewritten) {
        float* p = rows_.data() + slot * dim_;
        normalize_into(p, p, dim_);
    }
}

Result<void, VecError> Inner::add(const float* vecs, size_t n, const int64_t* labels) {
    const size_t dim = dim_;
    auto pending = VUV_TRY(add_raw(labels, n, [&](size_t i, float* row) {
        if (dim != 0) std::memcpy(row, vecs + i * dim, dim * sizeof(float));
    }));
    normalize_pending(pending);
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
