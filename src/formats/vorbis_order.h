/* Where Vorbis and Opus (mapping family 1) keep the channels of 3 to 8
 * channel layouts: their own order, while streams here carry them in the
 * order of WAV and FLAC.  Shared by the two handlers so that they agree with
 * each other and with every other decoder. */
#ifndef NKI_FORMATS_VORBIS_ORDER_H
#define NKI_FORMATS_VORBIS_ORDER_H

namespace nki
{

/* Row n-3: the stream's channel of each stored one (stored channel i is the
 * stream's channel row[i]). */
inline constexpr unsigned char vorbis_orders[6][8] = {
    {0, 2, 1},                /* L C R */
    {0, 1, 2, 3},             /* FL FR RL RR */
    {0, 2, 1, 3, 4},          /* FL C FR RL RR */
    {0, 2, 1, 4, 5, 3},       /* FL C FR RL RR LFE */
    {0, 2, 1, 5, 6, 4, 3},    /* FL C FR SL SR RC LFE */
    {0, 2, 1, 6, 7, 4, 5, 3}, /* FL C FR SL SR RL RR LFE */
};

/* The order of a layout of that many channels; none (null) for 1, 2 and
 * more than 8, which are stored as they come. */
inline const unsigned char* vorbis_order(unsigned channels)
{
    return channels >= 3 && channels <= 8 ? vorbis_orders[channels - 3] : nullptr;
}

} // namespace nki

#endif
