// Sample converters shared by the device-protocol modules and the talk path.
//
// G.711 A-law and u-law in their classic 16-bit form, IMA ADPCM in the
// block form of WAV files (4-byte block head, then 4-bit codes, the earlier
// sample in the low nibble), and the headerless IMA/DVI stream form (the
// earlier sample in the high nibble). Every routine works on caller buffers
// and keeps no state beyond what the caller passes in.
#pragma once

#include <cstdint>

#include "npc/runtime/NPC_TypeDefs.h"

// State of the block encoder, carried by the caller from one block to the
// next: the step index (0-88).
struct adpcm_hdr {
  NPC_INT index = 0;
};

// State of the stream coder and decoder: the previous sample and the step
// index (0-88). A value outside 0-88 is clamped before use.
struct adpcm_state_t {
  int16_t valprev = 0;
  int8_t index = 0;
};

// ---- G.711 ---------------------------------------------------------------
uint8_t linear2alaw(int16_t sample);
// A-law by the sample's magnitude alone: negative samples are quantised
// like positive ones (no bias of 8), magnitudes of 32,636 and above code as
// 32,635. Differs from linear2alaw only for negative samples whose
// magnitude lies less than 8 above a quantisation boundary (for example
// -16: 0x54 here, 0x55 there). Decoded by alaw2linear.
uint8_t linear2alaw_mag(int16_t sample);
uint8_t linear2ulaw(int16_t sample);
int16_t alaw2linear(uint8_t code);
int16_t ulaw2linear(uint8_t code);

// n samples to n code bytes; returns n (0 when n <= 0 or a pointer is null).
// out may be the memory of samples: each byte is written after its sample
// was read.
int g711a_encode(uint8_t* out, const int16_t* samples, int n);
int g711u_encode(uint8_t* out, const int16_t* samples, int n);
// n code bytes to n samples; returns the number of output bytes, 2 * n
// (0 when n <= 0). samples may be the memory of in (decoded back to front).
int g711a_decode(int16_t* samples, const uint8_t* in, int n);
int g711u_decode(int16_t* samples, const uint8_t* in, int n);

// ---- IMA ADPCM block form ------------------------------------------------
// Encodes n samples (read every `stride` input samples) into one block at
// out: the first sample goes into the head unchanged with the state's step
// index, the remaining n - 1 samples become codes (4 + n / 2 bytes in all).
// With eightBitInput each input sample is one byte: u-law expanded with
// expandMuLaw (as alaw_dec), else a signed 8-bit sample shifted left by 8;
// otherwise the input is 16-bit PCM. The final step index is stored back in
// *state. Returns the block length in the low 32 bits and the step index in
// the upper 32 bits; 0 when n < 1, stride < 1 or a pointer is null.
uint64_t ima_adpcm_encoder(int expandMuLaw, int eightBitInput, adpcm_hdr* state, const void* in,
                           uint8_t* out, int n, int stride);

// Decodes the n samples of one block (the block holds 4 + n / 2 bytes; a
// 256-byte block carries 505 samples). The first sample and the step index
// come from the block head; the step index is clamped to 0-88. Sample i goes
// to out[i * step]; with step 2 or more it also fills out[i * step + 1] (both
// channels of an interleaved stereo buffer). out must hold n * step samples;
// nothing is written beyond them. With compressMuLaw each output slot holds
// the sample's u-law code (alaw_compress) in both bytes. Returns n, or 0 for
// bad arguments.
int ima_adpcm_decoder(int compressMuLaw, const uint8_t* block, int16_t* out, int n, int step);

// u-law expansion to a 14-bit range: 0x80 gives 8031, 0x00 -8032, 0xFF 0.
int alaw_dec(uint8_t code);
// u-law compression of a 16-bit sample (its 14 high bits).
uint8_t alaw_compress(int sample);

// ---- IMA/DVI stream form -------------------------------------------------
// Encodes n samples into (n + 1) / 2 bytes, the first code in the high
// nibble (an odd count leaves the last code in the high nibble of one more
// byte), continuing from and updating *state. Nothing happens for n <= 0.
void adpcm_coder(const int16_t* samples, uint8_t* out, int n, adpcm_state_t* state);
// Decodes n codes (high nibble first) into n samples, continuing from and
// updating *state.
void adpcm_decoder(const uint8_t* in, int16_t* samples, int n, adpcm_state_t* state);
