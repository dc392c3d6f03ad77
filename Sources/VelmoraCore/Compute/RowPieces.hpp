#pragma once
// Elementwise chains of array operations run piece by piece: each thread takes a few rows at a
// time through the whole chain, so that the intermediates stay in its cache instead of crossing
// memory once per operation. The operations are the same, hence the values (see rowsPerPiece).

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace core {

// Rows of `width` values per piece: about `values` values, at least one row, and a multiple of 64
// values unless the piece is the last one. ATen's vectorised loops over the whole array leave
// their scalar remainder (which may round transcendental functions differently) only at its end;
// pieces of whole vectors leave it at the same elements.
inline int64_t rowsPerPiece(int64_t width, int64_t values = int64_t{1} << 15) {
  const int64_t unit = 64 / std::gcd<int64_t>(std::max<int64_t>(width, 1), 64);
  return std::max(unit, values / std::max<int64_t>(width, 1) / unit * unit);
}

// fn(begin, end) over [0, rows) in pieces of `pieceRows` rows shared among the intra-op threads;
// the ATen operations fn runs stay on the calling thread.
template <typename Fn>
void forRowPieces(int64_t rows, int64_t pieceRows, const Fn& fn) {
  const int64_t pieces = (rows + pieceRows - 1) / pieceRows;
  at::parallel_for(0, pieces, 1, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) fn(p * pieceRows, std::min(rows, (p + 1) * pieceRows));
  });
}

}  // namespace core
