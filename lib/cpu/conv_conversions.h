/*
 * Two layers share each conversion: exported functions on raw pointers, and wrappers in trela that
 * take the binding argument types, whose In and Out mark the direction of each array. The raw
 * functions receive sizes but no array lengths, so they cannot detect a short buffer themselves.
 * Both channel counts are plain ints at the raw level, so swapping them still compiles.
 */
#pragma once

#include "lib/cpu/common.h"

// Dense (OC, IC, K, K) weight to and from the five-array sparse form, and
// pruning that form by a keep-mask. The C++ functions take IC before OC.
TRELA_EXPORT void sparsify_conv2d(int IC, int OC, int K, float* __restrict W, int* __restrict W_idx_OC,
                                  int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                  uint8_t* __restrict W_idx_Y, float* __restrict W_val);
// The direction is reversed here: W is written and the five arrays are read, although no pointer
// is const.
TRELA_EXPORT void densify_conv2d(int IC, int OC, int K, float* __restrict W, int* __restrict W_idx_OC,
                                 int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X, uint8_t* __restrict W_idx_Y,
                                 float* __restrict W_val);
// Because of __restrict, the _new arrays must not overlap the old ones, which rules out pruning in
// place.
TRELA_EXPORT void further_sparsify_conv2d(int IC, int OC, int* __restrict W_idx_OC, int16_t* __restrict W_idx_IC,
                                          uint8_t* __restrict W_idx_X, uint8_t* __restrict W_idx_Y,
                                          float* __restrict W_val, int* __restrict W_idx_OC_new,
                                          int16_t* __restrict W_idx_IC_new, uint8_t* __restrict W_idx_X_new,
                                          uint8_t* __restrict W_idx_Y_new, float* __restrict W_val_new,
                                          int* __restrict mask);

namespace trela {

// With OC = 2 and IC = 3, W_idx_OC holds 3 offsets and W_idx_IC holds 2 * 4 = 8. Those are int16
// and relative to their channel, so one output channel can hold at most 32767 nonzeros.
void sparsify_conv2d_wrapper(IntArg OC, IntArg IC, IntArg K, In<float> W, Out<int> W_idx_OC, Out<int16_t> W_idx_IC,
                             Out<uint8_t> W_idx_X, Out<uint8_t> W_idx_Y, Out<float> W_val);
void densify_conv2d_wrapper(IntArg OC, IntArg IC, IntArg K, Out<float> W, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                            In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val);
void further_sparsify_conv2d_wrapper(IntArg OC, IntArg IC, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                                     In<uint8_t> W_idx_Y, In<float> W_val, Out<int> W_idx_OC_new,
                                     Out<int16_t> W_idx_IC_new, Out<uint8_t> W_idx_X_new, Out<uint8_t> W_idx_Y_new,
                                     Out<float> W_val_new, In<int> mask);

}  // namespace trela
