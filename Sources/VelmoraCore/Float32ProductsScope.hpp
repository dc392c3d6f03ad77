#pragma once
// Within its lifetime the calling thread multiplies bfloat16 matrices as a CPU without AVX-512
// BF16 does (in float32: nativeBfloat16Products() answers false), so that the two routes can be
// compared on one machine.

namespace core {

class Float32ProductsScope {
 public:
  Float32ProductsScope();
  ~Float32ProductsScope();
  Float32ProductsScope(const Float32ProductsScope&) = delete;
  Float32ProductsScope& operator=(const Float32ProductsScope&) = delete;

 private:
  bool previous_;
};

}  // namespace core
