#include "store/overflow.hpp"

#include "store/btree/page.hpp"
#include "store/freelist.hpp"
#include "store/pager.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace vuv::store {

Result<uint32_t, StoreError> write_overflow_chain(Pager& pager, std::span<const uint8_t> value) {
    if (value.empty()) return fail(StoreError::integrity("overflow: payload must be non-empty"));
    size_t count = (value.size() + OVERFLOW_DATA - 1) / OVERFLOW_DATA;
    auto fill = [&](uint8_t* img, size_t i, uint32_t next) {
        const size_t from = i * OVERFLOW_DATA;
        const size_t len = std::min(OVERFLOW_DATA, value.size() - from);
        btree::write_u32(img, next);
        std::memcpy(img + 4, value.data() + from, len);
        std::memset(img + 4 + len, 0, USABLE_SIZE - 4 - len);
    };
    if (VUV_TRY(pager.read_header_u32(HDR_FREELIST_HEAD)) == 0) {
        // No free page: the chain is appended, each page right after the one before, so
        // every page can be written whole as it is added (no zero page first, no second
        // pass). Nothing else allocates meanwhile, so the next page is this one + 1.
        uint32_t first = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t page = VUV_TRY(pager.extend_file_with(
                [&](uint8_t* img, uint32_t page_no) { fill(img, i, i + 1 < count ? page_no + 1 : 0); }));
            if (i == 0) first = page;
            if (page != first + i) throw std::logic_error("overflow: appended pages are not consecutive");
        }
        return first;
    }
    std::vector<uint32_t> pages;
    pages.reserve(count);
    for (size_t i = 0; i < count; ++i) pages.push_back(VUV_TRY(alloc_page(pager)));
    for (size_t i = 0; i < count; ++i) {
        // Each page is written once, straight into the pager's buffer.
        VUV_CHECK(
            pager.write_page_with(pages[i], [&](uint8_t* img) { fill(img, i, i + 1 < count ? pages[i + 1] : 0); }));
    }
    return pages[0];
}

namespace {

// The pages a chain has visited, for its cycle check. A short chain (values of a few
// pages, the usual) is searched in a small array and allocates nothing; a longer one moves
// to a hash set.
class ChainVisits {
public:
    // False when the page was visited before.
    bool insert(uint32_t page) {
        if (n_ > few_.size()) return many_.insert(page).second;
        for (size_t i = 0; i < n_; ++i)
            if (few_[i] == page) return false;
        if (n_ < few_.size()) {
            few_[n_++] = page;
            return true;
        }
        many_.insert(few_.begin(), few_.end());
        ++n_;  // from now on many_ holds them all
        return many_.insert(page).second;
    }

private:
    std::array<uint32_t, 16> few_{};
    size_t n_ = 0;
    std::unordered_set<uint32_t> many_;
};

// Walks the chain from first and hands each page's share of the value to put(offset, bytes),
// in order; every check against the declared length happens here, so put never receives
// more than declared bytes in total. Returns the number of bytes collected.
template <class Put>
Result<uint64_t, StoreError> walk_chain(Pager& pager, uint32_t first, uint64_t declared, bool scan, Put&& put) {
    ChainVisits visited;
    uint64_t got = 0;
    auto cycle_at = [](uint32_t page) {
        return fail(StoreError::integrity("overflow chain cycle at page " + std::to_string(page)));
    };
    // Each page's payload goes straight from the pager's image to its destination; the
    // next page is checked against the pages seen before it is read.
    auto take_page = [&](uint32_t, std::span<const uint8_t> img) -> Result<uint32_t, StoreError> {
        uint32_t next = btree::read_u32(img, 0);
        size_t take;
        if (next == 0) {
            take = static_cast<size_t>(got >= declared ? 0 : std::min<uint64_t>(OVERFLOW_DATA, declared - got));
        } else {
            if (declared < got + OVERFLOW_DATA)
                return fail(StoreError::integrity("overflow chain from page " + std::to_string(first) +
                                                  ": exceeds declared " + std::to_string(declared) + " bytes"));
            take = OVERFLOW_DATA;
        }
        put(got, img.subspan(4, take));
        got += take;
        if (next != 0 && !visited.insert(next)) return cycle_at(next);
        return next;
    };
    if (first != 0) visited.insert(first);
    if (scan) {
        VUV_CHECK(pager.walk_scan(first, take_page));
    } else {
        const uint32_t db_size = VUV_TRY(pager.read_header_u32(HDR_DB_SIZE));
        for (uint32_t page = first; page != 0;) {
            if (page > db_size) return fail(StoreError::out_of_bounds(page, db_size));
            page = VUV_TRY(pager.with_page(page, [&](std::span<const uint8_t> img) { return take_page(page, img); }));
        }
    }
    if (got < declared)
        return fail(StoreError::integrity("overflow chain from page " + std::to_string(first) + ": collected " +
                                          std::to_string(got) + " of " + std::to_string(declared) + " bytes"));
    return got;
}

}  // namespace

Result<void, StoreError> read_overflow_chain_into(Pager& pager, uint32_t first, uint64_t declared, Bytes& out,
                                                  bool scan) {
    out.clear();
    // Never trust the declared length for the reservation: a damaged cell could claim
    // exabytes. Beyond the cap the buffer grows with what the chain really holds.
    out.reserve(static_cast<size_t>(std::min(declared, OVERFLOW_DIRECT_MAX)));
    VUV_CHECK(walk_chain(pager, first, declared, scan, [&](uint64_t, std::span<const uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
    }));
    return {};
}

Result<void, StoreError> read_overflow_chain_to(Pager& pager, uint32_t first, uint64_t declared, uint8_t* dst,
                                                bool scan) {
    VUV_CHECK(walk_chain(pager, first, declared, scan, [&](uint64_t at, std::span<const uint8_t> piece) {
        std::memcpy(dst + at, piece.data(), piece.size());
    }));
    return {};
}

Result<Bytes, StoreError> read_overflow_chain(Pager& pager, uint32_t first, uint64_t declared, bool scan) {
    Bytes out;
    VUV_CHECK(read_overflow_chain_into(pager, first, declared, out, scan));
    return out;
}

Result<void, StoreError> free_overflow_chain(Pager& pager, uint32_t first) {
    std::unordered_set<uint32_t> visited;
    uint32_t page = first;
    while (page != 0) {
        if (!visited.insert(page).second)
            return fail(StoreError::integrity("overflow chain cycle during free at page " + std::to_string(page)));
        Bytes img = VUV_TRY(pager.read_page(page));
        uint32_t next = btree::read_u32(img, 0);
        VUV_CHECK(free_page(pager, page));
        page = next;
    }
    return {};
}

}  // namespace vuv::store
