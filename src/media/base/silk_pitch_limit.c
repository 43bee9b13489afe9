/* Pitch lags of the SILK decoder, kept where its buffers can hold them.
 *
 * The SDK's decoder adds each subframe's contour offset to the coded pitch
 * lag and uses the sum unchecked. Its re-whitening step starts
 * lag + LPC order + LTP order / 2 samples before the end of the 20 ms frame,
 * so a larger lag makes it read and write in front of its buffers (on the
 * stack): a packet with an internal rate of 12 kHz reaches that with codes an
 * encoder may send, and any sender can craft one. Voice packets come from the
 * network, so every lag is limited to what the frame holds; lags within that
 * limit, which the SDK decodes correctly, are left as they are.
 *
 * The build compiles the SDK's own function under the name
 * SKP_Silk_decode_pitch_unlimited; this one takes its place. */
#include "SKP_Silk_SigProc_FIX.h"
#include "SKP_Silk_define.h"
#include "SKP_Silk_common_pitch_est_defines.h"

void SKP_Silk_decode_pitch_unlimited(SKP_int lagIndex, SKP_int contourIndex, SKP_int pitch_lags[],
                                     SKP_int Fs_kHz);

void SKP_Silk_decode_pitch(SKP_int lagIndex, SKP_int contourIndex, SKP_int pitch_lags[],
                           SKP_int Fs_kHz) {
    const SKP_int lpcOrder = Fs_kHz == 8 ? MIN_LPC_ORDER : MAX_LPC_ORDER;
    const SKP_int maxLag = FRAME_LENGTH_MS * Fs_kHz - lpcOrder - LTP_ORDER / 2;
    SKP_int i;

    SKP_Silk_decode_pitch_unlimited(lagIndex, contourIndex, pitch_lags, Fs_kHz);
    for (i = 0; i < PITCH_EST_NB_SUBFR; i++) {
        if (pitch_lags[i] > maxLag) {
            pitch_lags[i] = maxLag;
        }
    }
}
