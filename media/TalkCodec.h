// Sample codecs of the desktop's audio classes (talk capture, audio player):
// buffer wrappers over the G.711 and IMA/DVI ADPCM routines that the
// device-protocol modules share, with their argument rules.
#pragma once

#include <cstdint>

#include "npc/bus/NPC_PVM_AudioCodec.h"

// G.711 A-law of byteCount / 2 16-bit samples, one byte each; *outCount gets
// the number of samples encoded. Returns 1 (0 for a null pointer).
// The desktop's A-law codes a sample by its magnitude alone (linear2alaw_mag:
// the code of magnitude / 16 x 16, sign bit cleared for a negative sample),
// so every code holds the sample's magnitude in its step. The modules' own
// linear2alaw shifts a negative sample by 8 first and puts 1016 negative
// values (those less than 8 above a step boundary) one step lower; both
// decode alike, and the modules keep theirs for the devices they speak to.
int g711a_Encode(const uint8_t* pcm, uint8_t* out, int byteCount, int* outCount);
// Each A-law byte to one 16-bit sample; *outCount gets the bytes written (2
// per input byte). Returns 1 (0 for a null pointer).
int g711a_Decode(const uint8_t* alaw, uint8_t* out, int byteCount, int* outCount);
// The same sample in the other law.
uint8_t alaw2ulaw(uint8_t code);
uint8_t ulaw2alaw(uint8_t code);
// IMA ADPCM, the earlier sample in the high nibble, state carried by the
// caller. EncoderFrame returns the bytes written ((count + 1) / 2), 0 when an
// argument is null or the count is 0; DecoderFrame the samples written (2 per
// byte), 0 when the input, the output or the count is missing.
int EncoderFrame(const int16_t* samples, uint8_t* out, int sampleCount, adpcm_state_t* state);
int DecoderFrame(const uint8_t* in, int16_t* out, int byteCount, adpcm_state_t* state);
