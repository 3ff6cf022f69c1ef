/*
 * korb_memory.h - the manager's allocator seen from C++.
 *
 * Every record of the core library and the module comes from korb_memory_alloc. These
 * helpers allocate zeroed records and hold a block until it is handed on, so that every
 * failure path gives back what it took without a cleanup copied into each branch.
 */
#ifndef KORB_MEMORY_H
#define KORB_MEMORY_H

#include "kestro_manager_contract.h"

#ifdef __cplusplus

/* Allocates a zeroed block of `size` bytes; null when memory runs out. */
inline void* korb_memory_alloc_zeroed(uint32_t size) {
    void* block = korb_memory_alloc(size);
    if (block) korb_memory_set(block, 0, size);
    return block;
}

/* Allocates a zeroed T (a plain record); null when memory runs out. */
template <class T> inline T* korb_alloc_record() {
    return static_cast<T*>(korb_memory_alloc_zeroed(static_cast<uint32_t>(sizeof(T))));
}

/* Owns one block of the manager's allocator until release() hands it on. */
template <class T> class korb_block {
  public:
    explicit korb_block(T* block = nullptr) : block_(block) {}
    korb_block(const korb_block&) = delete;
    korb_block& operator=(const korb_block&) = delete;
    ~korb_block() { korb_memory_free(block_); }
    T* get() const { return block_; }
    T* operator->() const { return block_; }
    explicit operator bool() const { return block_ != nullptr; }
    T* release() {
        T* block = block_;
        block_ = nullptr;
        return block;
    }
    void reset(T* block = nullptr) {
        korb_memory_free(block_);
        block_ = block;
    }

  private:
    T* block_;
};

#endif

#endif /* KORB_MEMORY_H */
