/*
 * Keeps the freelist as a chain of trunk pages whose head and total count sit in header fields
 * read and written through the Pager. alloc_page takes the last leaf of the head trunk, or the
 * head trunk itself once it is empty, and grows the file only when the chain is empty. free_page
 * appends to the head trunk or, when that trunk is full, turns the freed page into the new head
 * trunk. Each change rewrites a trunk or the head field and then moves the free count by one.
 * freelist_pages walks the whole chain without changing it.
 */
#include "store/freelist.hpp"

#include "store/btree/page.hpp"
#include "store/pager.hpp"

#include <string>

namespace vuv::store {

using btree::read_u32;
using btree::write_u32;

// The count is checked against TRUNK_CAPACITY before the reserve, so a damaged count cannot size
// the vector; any failed field read from checked_u32 is passed up as the error.
Result<TrunkPage, StoreError> TrunkPage::decode(std::span<const uint8_t> page) {
    TrunkPage t;
    t.next = VUV_TRY(btree::checked_u32(page, 0));
    uint32_t k = VUV_TRY(btree::checked_u32(page, 4));
    if (k > TRUNK_CAPACITY)
        return fail(StoreError::freelist("trunk leaf_count " + std::to_string(k) + " exceeds capacity " +
                                         std::to_string(TRUNK_CAPACITY)));
    t.leaves.reserve(k);
    for (size_t i = 0; i < k; ++i) t.leaves.push_back(VUV_TRY(btree::checked_u32(page, 8 + 4 * i)));
    return t;
}

// The whole page starts zeroed, so nothing lingers past the last entry: with 3 leaves the entries
// fill bytes 8..19 and every later byte is 0.
Bytes TrunkPage::encode(size_t page_size) const {
    Bytes page(page_size, 0);
    write_u32(page.data(), next);
    write_u32(page.data() + 4, static_cast<uint32_t>(leaves.size()));
    for (size_t i = 0; i < leaves.size(); ++i) write_u32(page.data() + 8 + 4 * i, leaves[i]);
    return page;
}

namespace {

// Only the sign of delta matters: a negative delta subtracts one and any other value adds one. The
// count saturates instead of wrapping, so 0 stays 0 on a decrement and UINT32_MAX stays put on an
// increment.
Result<void, StoreError> add_to_free_count(Pager& pager, int delta) {
    uint32_t count = VUV_TRY(pager.read_header_u32(HDR_FREELIST_COUNT));
    uint32_t next = count;
    if (delta < 0) {
        next = count == 0 ? 0 : count - 1;
    } else if (count != UINT32_MAX) {
        next = count + 1;
    }
    return pager.update_header_u32(HDR_FREELIST_COUNT, next);
}

}  // namespace

Result<uint32_t, StoreError> alloc_page(Pager& pager) {
    uint32_t head = VUV_TRY(pager.read_header_u32(HDR_FREELIST_HEAD));
    // An empty chain (head 0) is the only case in which a new page is added at the end of the
    // file.
    if (head == 0) return pager.extend_file();
    Bytes img = VUV_TRY(pager.read_page(head));
    TrunkPage trunk = VUV_TRY(TrunkPage::decode(img));
    uint32_t taken;
    if (!trunk.leaves.empty()) {
        // A damaged trunk must not hand out the header page (or a page past the end):
        // the caller would overwrite it whole.
        uint32_t candidate = trunk.leaves.back();
        uint32_t db_size = VUV_TRY(pager.read_header_u32(HDR_DB_SIZE));
        if (candidate < 2 || candidate > db_size)
            return fail(StoreError::freelist("trunk entry " + std::to_string(candidate) +
                                             " out of range (db_size=" + std::to_string(db_size) + ")"));
        // Leaves come off the end of the list, so the page freed most recently onto this trunk is
        // the first to be reused.
        taken = trunk.leaves.back();
        trunk.leaves.pop_back();
        VUV_CHECK(pager.write_page(head, trunk.encode()));
    } else {
        // An empty trunk is itself a free page. It is handed out and the head moves to its next
        // field, which is 0 on the last trunk and so empties the chain.
        taken = head;
        VUV_CHECK(pager.update_header_u32(HDR_FREELIST_HEAD, trunk.next));
    }
    // The count includes trunks, so both branches remove exactly one page from it.
    VUV_CHECK(add_to_free_count(pager, -1));
    return taken;
}

Result<void, StoreError> free_page(Pager& pager, uint32_t page) {
    // Page 1 is the header; a damaged chain or child pointer must never get it overwritten
    // by a trunk.
    uint32_t db_size = VUV_TRY(pager.read_header_u32(HDR_DB_SIZE));
    if (page < 2 || page > db_size)
        return fail(StoreError::freelist("free of page " + std::to_string(page) +
                                         " outside the database (db_size=" + std::to_string(db_size) + ")"));
    uint32_t head = VUV_TRY(pager.read_header_u32(HDR_FREELIST_HEAD));
    if (head == 0) {
        // With no chain, the freed page becomes the first trunk. It is written empty before the
        // header points at it.
        VUV_CHECK(pager.write_page(page, TrunkPage{}.encode()));
        VUV_CHECK(pager.update_header_u32(HDR_FREELIST_HEAD, page));
        return add_to_free_count(pager, 1);
    }
    Bytes img = VUV_TRY(pager.read_page(head));
    TrunkPage trunk = VUV_TRY(TrunkPage::decode(img));
    // Only the head trunk is searched, and the page being the head trunk itself also counts as
    // listed.
    bool listed = page == head;
    for (uint32_t p : trunk.leaves) listed = listed || p == page;
    if (listed)
        return fail(
            StoreError::freelist("double free: page " + std::to_string(page) + " is already on the head trunk"));
    if (trunk.leaves.size() < TRUNK_CAPACITY) {
        trunk.leaves.push_back(page);
        VUV_CHECK(pager.write_page(head, trunk.encode()));
    } else {
        // A full head trunk holds TRUNK_CAPACITY leaves. The freed page then becomes a new, empty
        // trunk in front of it, whose next field points at the old head.
        VUV_CHECK(pager.write_page(page, TrunkPage{head, {}}.encode()));
        VUV_CHECK(pager.update_header_u32(HDR_FREELIST_HEAD, page));
    }
    return add_to_free_count(pager, 1);
}

Result<std::set<uint32_t>, StoreError> freelist_pages(Pager& pager) {
    std::set<uint32_t> out;
    std::set<uint32_t> trunks;
    uint32_t db_size = VUV_TRY(pager.read_header_u32(HDR_DB_SIZE));
    uint32_t t = VUV_TRY(pager.read_header_u32(HDR_FREELIST_HEAD));
    // Distinct pages, so a sound list never holds more than exist; checking that bounds
    // the set by the file rather than by what damaged trunks claim.
    const uint32_t extent = VUV_TRY(pager.page_extent());
    while (t != 0) {
        // The trunks set catches a chain that loops back to a trunk. The out set catches any leaf
        // listed twice or equal to a trunk already visited.
        if (!trunks.insert(t).second)
            return fail(StoreError::freelist("chain cycle: page " + std::to_string(t) + " repeated"));
        if (t > db_size)
            return fail(StoreError::freelist("trunk page " + std::to_string(t) +
                                             " exceeds db_size=" + std::to_string(db_size)));
        Bytes img = VUV_TRY(pager.read_page(t));
        TrunkPage trunk = VUV_TRY(TrunkPage::decode(img));
        out.insert(t);
        for (uint32_t p : trunk.leaves) {
            if (!out.insert(p).second)
                return fail(StoreError::freelist("chain cycle: leaf page " + std::to_string(p) + " repeated"));
        }
        // The size is checked after every trunk, so a damaged chain fails as soon as it claims
        // more pages than exist, instead of after building a huge set.
        if (out.size() > extent)
            return fail(StoreError::freelist("lists " + std::to_string(out.size()) + " pages but only " +
                                             std::to_string(extent) + " exist"));
        t = trunk.next;
    }
    return out;
}

}  // namespace vuv::store
