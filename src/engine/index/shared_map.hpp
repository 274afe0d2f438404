// SharedMap<M>: a reference-counted map that is copied on the first write while another
// holder still shares it. Handing a built index to another connection (or to a
// process-wide registry) costs a reference-count increment; whoever writes next pays the
// copy, so a holder never sees a map change under it.
//
// Thread safety: a SharedMap object is used under its owner's lock. Two owners may hold
// the same underlying map from different threads: neither ever writes it in place while
// the other holds it (use_count() > 1 forces the copy), and the count itself is atomic.
#pragma once

#include <memory>
#include <utility>

namespace vuv::engine {

template <class Map>
class SharedMap {
public:
    SharedMap() : ptr_(std::make_shared<Map>()) {}
    explicit SharedMap(Map map) : ptr_(std::make_shared<Map>(std::move(map))) {}

    const Map& get() const { return *ptr_; }
    const Map* operator->() const { return ptr_.get(); }

    // The map for writing: copied first when anyone else holds it.
    Map& mut() {
        if (ptr_.use_count() > 1) ptr_ = std::make_shared<Map>(*ptr_);
        return *ptr_;
    }
    void reset(Map map) { ptr_ = std::make_shared<Map>(std::move(map)); }
    void clear() { ptr_ = std::make_shared<Map>(); }
    // A copy of its own: no write through either reaches the other. (Maps made of shared
    // immutable blocks, as ordered records are, copy the block list and keep sharing the
    // blocks until one is written.)
    SharedMap private_copy() const { return SharedMap(Map(*ptr_)); }
    bool same_as(const SharedMap& other) const { return ptr_ == other.ptr_; }

private:
    std::shared_ptr<Map> ptr_;
};

}  // namespace vuv::engine
