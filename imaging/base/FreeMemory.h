// Emptying a container so that its memory goes back: `v = {}` on a vector
// assigns an empty initializer list, which keeps the capacity.
#pragma once

namespace imaging {

template <class Container>
void FreeMemory(Container& container) {
    Container().swap(container);
}

}  // namespace imaging
