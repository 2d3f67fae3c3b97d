#pragma once
// For the value types' own create functions (their constructors are private): the value and its shared
// count in one allocation instead of two. A property list's strings and dictionaries are made and dropped
// by the hundred per message, often freed on another thread than the one that made them, so every block
// saved is a malloc and a cross-thread free saved. Included by Platform/Core's sources only.
#include <memory>
#include <new>
#include <utility>

// construct(void* where) places the value at where (a placement new in a scope that may call the
// constructor) and returns it. The reference keeps the block alive; the value is destroyed with it.
template <class T, class Construct> std::shared_ptr<T> PVMakeSingleBlock(Construct&& construct) {
    struct Block {
        Block() {} // leaves the storage uninitialized: the value is placed in it next
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() {
            if (value)
                value->~T();
        }
        alignas(T) unsigned char storage[sizeof(T)];
        T* value = nullptr;
    };
    auto block = std::make_shared<Block>();
    block->value = std::forward<Construct>(construct)(static_cast<void*>(block->storage));
    T* value = block->value;
    return std::shared_ptr<T>(std::move(block), value);
}
