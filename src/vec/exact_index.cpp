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

// Copying and normalising are split over the worker pool once a batch has this many
// rows; rows are independent, so the split changes no bit of the result. Chunks are whole
// blocks, so two threads never write the same block.
constexpr size_t PARALLEL_ADD_ROWS = 8192;
constexpr size_t ADD_CHUNK_BLOCKS = 64;
// Blocks scored per kernel call: small enough for the distances to stay on the stack.
constexpr size_t SCORE_BLOCKS = 8;
// Queries of a batch scored together against those blocks (one kernel call).
constexpr size_t QUERIES_AT_ONCE = 16;

}  // namespace

bool Inner::reserve_rows(uint64_t rows) {
    size_t floats;
    if (!checked_mul(dim_, rows, &floats)) return false;
    try {
        if (!store_.reserve(rows)) return false;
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
    inner.store_ = BlockStore(dim);
    inner.max_elements_ = max_elements;
    if (!inner.reserve_rows(max_elements)) return fail(VecError::out_of_memory("reserving the index"));
    return inner;
}

Result<void, VecError> Inner::reserve_for_add(size_t n) {
    uint64_t upper;
    if (__builtin_add_overflow(count(), n, &upper)) return fail(VecError::too_large(dim_, UINT64_MAX));
    // Capacity follows max_elements the way it will grow.
    size_t floats;
    if (!checked_mul(dim_, upper, &floats)) return fail(VecError::too_large(dim_, upper));
    if (upper > max_elements_ && upper - 1 < (uint64_t{1} << 63) && store_.capacity() < upper) {
        size_t grown_floats;
        if (checked_mul(dim_, std::bit_ceil(upper), &grown_floats)) (void)store_.reserve(std::bit_ceil(upper));
    }
    if (!reserve_rows(upper)) return fail(VecError::out_of_memory("adding vectors"));
    return {};
}

Inner::AddUndo Inner::begin_add() const {
    AddUndo undo;
    undo.count_ = count();
    undo.max_elements_ = max_elements_;
    undo.live_ = live_;
    return undo;
}

Result<Inner::PendingRows, VecError> Inner::add_raw(const int64_t* labels, size_t n,
                                                    const std::function<void(size_t, float*)>& fill, AddUndo* undo) {
    const uint64_t start = count();
    // Reserve for the worst case (every label new) before touching anything, so the loop
    // below cannot fail half-way.
    VUV_CHECK(reserve_for_add(n));
    // The bookkeeping below is sized for the worst case too.
    PendingRows pending;
    std::vector<uint64_t> slot_of;
    std::vector<size_t> fresh_writer;
    std::vector<std::pair<uint64_t, size_t>> old_writers;
    try {
        slot_of.resize(n);
        fresh_writer.resize(n);
        pending.rewritten.reserve(n);
        old_writers.reserve(n);
        if (undo != nullptr) {
            // Room for the flags and rows of every older slot the round may write.
            size_t older = 0;
            for (size_t i = 0; i < n; ++i) {
                auto found = map_.find(labels[i]);
                older += found && *found < undo->count_;
            }
            undo->flags_.reserve(undo->flags_.size() + older);
            undo->row_slots_.reserve(undo->row_slots_.size() + older);
            undo->rows_.reserve(undo->rows_.size() + older * dim_);
        }
    } catch (const std::bad_alloc&) {
        return fail(VecError::out_of_memory("adding vectors"));
    }

    pending.fresh_begin = start;
    for (size_t i = 0; i < n; ++i) {
        uint64_t slot;
        if (auto found = map_.find(labels[i])) {
            slot = *found;
            if (undo != nullptr && slot < undo->count_) undo->flags_.emplace_back(slot, deleted_[slot]);
            live_ += deleted_[slot];
            deleted_[slot] = 0;
            if (slot < start) pending.rewritten.push_back(slot);
        } else {
            slot = count();
            if (slot >= max_elements_) max_elements_ = std::bit_ceil(slot + 1);
            labels_.push_back(labels[i]);
            deleted_.push_back(0);
            ++live_;
            if (!map_.insert_or_assign(labels[i], slot)) throw std::logic_error("label map grew past its reservation");
        }
        slot_of[i] = slot;
    }
    store_.set_size(count());
    pending.fresh_end = count();
    std::sort(pending.rewritten.begin(), pending.rewritten.end());
    pending.rewritten.erase(std::unique(pending.rewritten.begin(), pending.rewritten.end()), pending.rewritten.end());
    if (dim_ == 0) return pending;
    if (undo != nullptr) {
        // The rows these slots held before the batch, while they still hold them.
        for (uint64_t slot : pending.rewritten) {
            if (slot >= undo->count_) continue;
            undo->row_slots_.push_back(slot);
            const size_t at = undo->rows_.size();
            undo->rows_.resize(at + dim_);
            store_.read_row(slot, undo->rows_.data() + at);
        }
    }

    // The pair that writes each slot last; an earlier pair of the same label is skipped.
    // Every new slot gets its writer's pair index (slots come in first-seen order), older
    // slots go to a short list.
    for (size_t i = 0; i < n; ++i) {
        if (slot_of[i] >= start) {
            fresh_writer[slot_of[i] - start] = i;
        } else {
            old_writers.emplace_back(slot_of[i], i);
        }
    }
    std::stable_sort(old_writers.begin(), old_writers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // New slots go a block at a time through `stage` (BLOCK_SLOTS rows), then into
    // their lanes in one transposing copy.
    auto copy_fresh = [&](uint64_t begin, uint64_t end, float* stage) {
        for (uint64_t s = begin; s < end;) {
            const uint64_t block_end = std::min<uint64_t>(end, (s / BLOCK_SLOTS + 1) * BLOCK_SLOTS);
            const size_t rows = block_end - s;
            for (size_t r = 0; r < rows; ++r) fill(fresh_writer[s + r - start], stage + r * dim_);
            rows_to_block(stage, rows, dim_, store_.block(s / BLOCK_SLOTS) + s % BLOCK_SLOTS);
            s = block_end;
        }
    };
    std::vector<float> stage(BLOCK_SLOTS * dim_);
    for (size_t w = 0; w < old_writers.size(); ++w) {
        if (w + 1 < old_writers.size() && old_writers[w + 1].first == old_writers[w].first) continue;
        fill(old_writers[w].second, stage.data());
        store_.write_row(old_writers[w].first, stage.data());
    }
    const uint64_t fresh = pending.fresh_end - start;
    if (fresh < PARALLEL_ADD_ROWS) {
        copy_fresh(start, pending.fresh_end, stage.data());
    } else {
        // Chunk edges on block edges, counted from the first new slot's block.
        const uint64_t first_block = start / BLOCK_SLOTS;
        const uint64_t end_block = (pending.fresh_end + BLOCK_SLOTS - 1) / BLOCK_SLOTS;
        const size_t chunks = (end_block - first_block + ADD_CHUNK_BLOCKS - 1) / ADD_CHUNK_BLOCKS;
        vuv::parallel_for(chunks, [&](size_t c) {
            std::vector<float> buf(BLOCK_SLOTS * dim_);
            const uint64_t b0 = first_block + c * ADD_CHUNK_BLOCKS;
            const uint64_t begin = std::max<uint64_t>(start, b0 * BLOCK_SLOTS);
            const uint64_t end = std::min<uint64_t>(pending.fresh_end, (b0 + ADD_CHUNK_BLOCKS) * BLOCK_SLOTS);
            copy_fresh(begin, end, buf.data());
        });
    }
    return pending;
}

void Inner::normalize_slot(uint64_t slot) {
    std::vector<float> row(dim_);
    store_.read_row(slot, row.data());
    normalize_into(row.data(), row.data(), dim_);
    store_.write_row(slot, row.data());
}

void Inner::normalize_pending(const PendingRows& pending) {
    if (dim_ == 0) return;
    // Each touched slot is normalised exactly once, in place: normalising twice could
    // change bits. Blocks wholly made of new slots go through the block kernel; the new
    // slots that share a block with older ones, and rewritten older slots, one by one.
    const uint64_t full_begin = (pending.fresh_begin + BLOCK_SLOTS - 1) / BLOCK_SLOTS;
    const uint64_t full_end = pending.fresh_end / BLOCK_SLOTS;
    if (full_begin >= full_end) {
        for (uint64_t s = pending.fresh_begin; s < pending.fresh_end; ++s) normalize_slot(s);
    } else {
        for (uint64_t s = pending.fresh_begin; s < full_begin * BLOCK_SLOTS; ++s) normalize_slot(s);
        for (uint64_t s = full_end * BLOCK_SLOTS; s < pending.fresh_end; ++s) normalize_slot(s);
        const uint64_t blocks = full_end - full_begin;
        const size_t chunks = (blocks + ADD_CHUNK_BLOCKS - 1) / ADD_CHUNK_BLOCKS;
        auto work = [&](size_t c) {
            const uint64_t b = full_begin + c * ADD_CHUNK_BLOCKS;
            normalize_blocks(store_.block(b), std::min<uint64_t>(ADD_CHUNK_BLOCKS, full_end - b), dim_);
        };
        if (blocks * BLOCK_SLOTS >= PARALLEL_ADD_ROWS) {
            vuv::parallel_for(chunks, work);
        } else {
            for (size_t c = 0; c < chunks; ++c) work(c);
        }
    }
    for (uint64_t slot : pending.rewritten) normalize_slot(slot);
}

void Inner::undo_add(const AddUndo& undo) {
    for (size_t i = undo.row_slots_.size(); i-- > 0;)
        store_.write_row(undo.row_slots_[i], undo.rows_.data() + i * dim_);
    for (size_t i = undo.flags_.size(); i-- > 0;) deleted_[undo.flags_[i].first] = undo.flags_[i].second;
    // Slots appended by the batch hold labels that were new to it.
    for (uint64_t slot = undo.count_; slot < count(); ++slot) map_.erase(labels_[slot]);
    labels_.resize(undo.count_);
    deleted_.resize(undo.count_);
    store_.set_size(undo.count_);
    max_elements_ = undo.max_elements_;
    live_ = undo.live_;
}

bool Inner::contains_live(int64_t label) const {
    auto slot = map_.find(label);
    return slot && deleted_[*slot] == 0;
}

Result<void, VecError> Inner::add(const float* vecs, size_t n, const int64_t* labels) {
    const size_t dim = dim_;
    auto pending = VUV_TRY(
        add_raw(labels, n, [&](size_t i, float* row) { std::memcpy(row, vecs + i * dim, dim * sizeof(float)); }));
    normalize_pending(pending);
    return {};
}

std::vector<Neighbours> Inner::query_batch(const float* qs_raw, size_t m, uint64_t k,
                                           std::optional<std::span<const int64_t>> allowed, bool allow_parallel) const {
    std::vector<Neighbours> out(m);
    const uint64_t n = count();
    if (n == 0 || k == 0 || m == 0) return out;

    // Slots passed over: the deleted ones and, under a filter, every slot it does not
    // name. A filter also marks the blocks that hold a slot taking part, so that a narrow
    // filter reads only those blocks.
    const uint8_t* skip = deleted_.data();
    std::vector<uint8_t> filter_skip, block_used;
    if (allowed) {
        filter_skip.assign(n, 1);
        block_used.assign((n + BLOCK_SLOTS - 1) / BLOCK_SLOTS, 0);
        bool any = false;
        for (int64_t label : *allowed) {
            auto slot = map_.find(label);
            if (!slot || deleted_[*slot] != 0) continue;
            filter_skip[*slot] = 0;
            block_used[*slot / BLOCK_SLOTS] = 1;
            any = true;
        }
        if (!any) return out;
        skip = filter_skip.data();
    }
    std::vector<float> q(m * dim_);
    for (size_t i = 0; i < m; ++i) normalize_into(qs_raw + i * dim_, q.data() + i * dim_, dim_);

    // The k best of slots [begin, end) for each of queries [q0, q1), in result order. begin
    // is a multiple of BLOCK_SLOTS; lanes of the last block past `end` are scored but never
    // offered. Each group of blocks is read from memory once and then stays in cache while
    // every query of the range is scored against it.
    auto score_range = [&](uint64_t begin, uint64_t end, size_t q0, size_t q1) {
        std::vector<TopK> tops;
        tops.reserve(q1 - q0);
        for (size_t i = q0; i < q1; ++i) tops.emplace_back(k, end - begin);
        constexpr size_t STRIDE = SCORE_BLOCKS * BLOCK_SLOTS;
        float dist[QUERIES_AT_ONCE * STRIDE];
        const uint64_t end_block = (end + BLOCK_SLOTS - 1) / BLOCK_SLOTS;
        for (uint64_t b = begin / BLOCK_SLOTS; b < end_block;) {
            size_t nb = std::min<uint64_t>(SCORE_BLOCKS, end_block - b);
            if (!block_used.empty()) {
                if (block_used[b] == 0) {
                    ++b;
                    continue;
                }
                size_t run = 1;
                while (run < nb && block_used[b + run] != 0) ++run;
                nb = run;
            }
            const uint64_t s0 = b * BLOCK_SLOTS;
            const size_t len = std::min<uint64_t>(nb * BLOCK_SLOTS, end - s0);
            const uint8_t* sk = skip + s0;
            for (size_t qa = q0; qa < q1; qa += QUERIES_AT_ONCE) {
                const size_t nq = std::min(QUERIES_AT_ONCE, q1 - qa);
                if (nq == 1) {
                    distance_blocks(store_.block(b), nb, dim_, q.data() + qa * dim_, dist);
                } else {
                    distance_blocks_multi(store_.block(b), nb, dim_, q.data() + qa * dim_, nq, dist, STRIDE);
                }
                for (size_t qi = qa; qi < qa + nq; ++qi) {
                    TopK& top = tops[qi - q0];
                    const float* d = dist + (qi - qa) * STRIDE;
                    for (size_t i = 0; i < len; i += BLOCK_SLOTS) {
                        // Once the heap is full almost no block holds a better candidate.
                        const size_t end_i = std::min<size_t>(len, i + BLOCK_SLOTS);
                        if (!top.may_admit(d + i, end_i - i)) continue;
                        for (size_t j = i; j < end_i; ++j)
                            if (sk[j] == 0) top.offer(d[j], s0 + j);
                    }
                }
            }
            b += nb;
        }
        std::vector<std::vector<Candidate>> best(q1 - q0);
        for (size_t i = 0; i < best.size(); ++i) best[i] = tops[i].take_sorted();
        return best;
    };

    // Work is cut into slot ranges (large indexes) and, for a batch over a smaller index,
    // groups of queries, so both threads have work. Every range keeps its own k best and
    // the merge keeps the k best of those; slot numbers break every tie, so the answer is
    // the single-threaded one whatever the cut.
    size_t ranges = 1, groups = 1;
    if (allow_parallel) {
        if (n >= PARALLEL_MIN_SLOTS) ranges = (n + RANGE_SLOTS - 1) / RANGE_SLOTS;
        if (m > 1 && ranges < MIN_TASKS && n * m >= PARALLEL_MIN_SLOTS)
            groups = std::min<size_t>(m, (MIN_TASKS + ranges - 1) / ranges);
    }
    const size_t per_group = (m + groups - 1) / groups;
    groups = (m + per_group - 1) / per_group;
    std::vector<std::vector<std::vector<Candidate>>> parts(ranges * groups);
    auto task = [&](size_t t) {
        const size_t r = t / groups, g = t % groups;
        const uint64_t begin = r * RANGE_SLOTS, end = ranges == 1 ? n : std::min<uint64_t>(n, (r + 1) * RANGE_SLOTS);
        parts[t] = score_range(begin, end, g * per_group, std::min(m, (g + 1) * per_group));
    };
    if (parts.size() == 1) {
        task(0);
    } else {
        vuv::parallel_for(parts.size(), task);
    }

    std::vector<Candidate> best;
    for (size_t i = 0; i < m; ++i) {
        const size_t g = i / per_group, at = i % per_group;
        if (ranges == 1) {
            best = std::move(parts[g][at]);
        } else {
            best.clear();
            for (size_t r = 0; r < ranges; ++r) {
                const auto& p = parts[r * groups + g][at];
                best.insert(best.end(), p.begin(), p.end());
            }
            const size_t keep = std::min<uint64_t>(k, best.size());
            std::partial_sort(best.begin(), best.begin() + keep, best.end(), candidate_before);
            best.resize(keep);
        }
        out[i].labels.reserve(best.size());
        out[i].distances.reserve(best.size());
        for (const Candidate& c : best) {
            out[i].labels.push_back(labels_[c.slot]);
            out[i].distances.push_back(c.distance);
        }
    }
    return out;
}

Neighbours Inner::query(const float* q, uint64_t k) const { return std::move(query_batch(q, 1, k)[0]); }
Neighbours Inner::query_single_threaded(const float* q, uint64_t k) const {
    return std::move(query_batch(q, 1, k, std::nullopt, false)[0]);
}

Result<void, VecError> Inner::mark_deleted(int64_t label) {
    auto slot = map_.find(label);
    if (!slot) return fail(VecError::label_missing(label));
    if (deleted_[*slot] != 0) return fail(VecError::already_deleted(label));
    deleted_[*slot] = 1;
    --live_;
    return {};
}

Result<void, VecError> Inner::unmark_deleted(int64_t label) {
    auto slot = map_.find(label);
    if (!slot) return fail(VecError::label_missing(label));
    if (deleted_[*slot] == 0) return fail(VecError::not_deleted(label));
    deleted_[*slot] = 0;
    ++live_;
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
    std::vector<float> out(slots.size() * dim_);
    for (size_t i = 0; i < slots.size(); ++i) store_.read_row(slots[i], out.data() + i * dim_);
    return out;
}

Result<void, VecError> Inner::resize(uint64_t new_size) {
    if (new_size < count()) return fail(VecError::cannot_shrink(count()));
    max_elements_ = new_size;
    return {};
}

}  // namespace vuv::vec
