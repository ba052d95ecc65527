// Registry of anonymous page mappings for very large buffers, so that they go
// back to the system as soon as they are released, with page-count statistics.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int PHYS_PROT_READ = 1;
constexpr int PHYS_PROT_WRITE = 2;
constexpr size_t PHYS_PAGE_SIZE = 4096;

// Maps size bytes (rounded up to whole pages) of private anonymous memory with
// the PHYS_PROT_* bits and records it; null when the mapping fails. The last two
// arguments are placement hints that this platform ignores.
void *phys_alloc(size_t size, int protection, int hint_flags = 0, int hint_node = 0);
// Unmaps a mapping made by phys_alloc. True for a null address; false (logged
// unless quiet) for an address that is not registered.
bool phys_release(void *address, bool quiet = false);

// Current and peak mapped page counts, in bytes.
size_t phys_mem_used();
size_t phys_mem_peak();
// Counts size bytes of pages as mapped (and raises the peak) without mapping anything.
void phys_mem_add(size_t size);

// Advises the whole 2 MiB pages inside a block of at least 4 MiB to be huge pages: fewer
// faults on first touch and fewer translation misses. Advice only: where the system
// declines, nothing else changes.
void phys_advise_huge_pages(void *block, size_t bytes);
