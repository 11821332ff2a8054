#!/usr/bin/python3
"""Writes a synthetic ADM document with the given number of block formats.

Usage: make_adm_bench.py BLOCKS OUT.xml

The blocks are spread over channel formats of 1000 blocks each; every channel
has its pack, stream and track formats, a track UID and an object, all
referenced from one programme and content, so the reader resolves references
as well as it builds blocks.
"""
import sys

BLOCKS_PER_CHANNEL = 1000


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    blocks = int(sys.argv[1])
    channels = (blocks + BLOCKS_PER_CHANNEL - 1) // BLOCKS_PER_CHANNEL
    out = []
    w = out.append
    w('<?xml version="1.0" encoding="UTF-8"?>\n')
    w('<ebuCoreMain xmlns="urn:ebu:metadata-schema:ebuCore_2014">\n')
    w('<coreMetadata><format><audioFormatExtended>\n')
    w('<audioProgramme audioProgrammeID="APR_1001" audioProgrammeName="Bench" start="00:00:00.00000">\n')
    w('  <audioContentIDRef>ACO_1001</audioContentIDRef>\n</audioProgramme>\n')
    w('<audioContent audioContentID="ACO_1001" audioContentName="Objects">\n')
    for c in range(channels):
        w(f'  <audioObjectIDRef>AO_{0x1001 + c:04X}</audioObjectIDRef>\n')
    w('</audioContent>\n')
    left = blocks
    for c in range(channels):
        n = 0x1001 + c
        w(f'<audioObject audioObjectID="AO_{n:04X}" audioObjectName="Object {c}" start="00:00:00.00000">\n')
        w(f'  <audioPackFormatIDRef>AP_0003{n:04X}</audioPackFormatIDRef>\n')
        w(f'  <audioTrackUIDRef>ATU_{c + 1:08X}</audioTrackUIDRef>\n</audioObject>\n')
        w(f'<audioPackFormat audioPackFormatID="AP_0003{n:04X}" audioPackFormatName="Pack {c}" typeLabel="0003">\n')
        w(f'  <audioChannelFormatIDRef>AC_0003{n:04X}</audioChannelFormatIDRef>\n</audioPackFormat>\n')
        w(f'<audioChannelFormat audioChannelFormatID="AC_0003{n:04X}" audioChannelFormatName="Channel {c}" '
          'typeLabel="0003" typeDefinition="Objects">\n')
        for b in range(min(BLOCKS_PER_CHANNEL, left)):
            start_us = b * 20000
            azimuth = (b * 7) % 360 - 180
            w(f'  <audioBlockFormat audioBlockFormatID="AB_0003{n:04X}_{b + 1:08X}" '
              f'rtime="00:{start_us // 60000000:02d}:{start_us // 1000000 % 60:02d}.{start_us % 1000000 // 10:05d}" '
              'duration="00:00:00.02000">\n')
            w(f'    <position coordinate="azimuth">{azimuth}.0000</position>\n')
            w('    <position coordinate="elevation">15.0000</position>\n')
            w('    <position coordinate="distance">1.0000</position>\n')
            w('    <gain>0.8</gain>\n')
            w('    <jumpPosition interpolationLength="0.005">1</jumpPosition>\n')
            w('  </audioBlockFormat>\n')
        left -= min(BLOCKS_PER_CHANNEL, left)
        w('</audioChannelFormat>\n')
        w(f'<audioStreamFormat audioStreamFormatID="AS_0003{n:04X}" audioStreamFormatName="PCM {c}" '
          'formatLabel="0001">\n')
        w(f'  <audioChannelFormatIDRef>AC_0003{n:04X}</audioChannelFormatIDRef>\n')
        w(f'  <audioTrackFormatIDRef>AT_0003{n:04X}_01</audioTrackFormatIDRef>\n</audioStreamFormat>\n')
        w(f'<audioTrackFormat audioTrackFormatID="AT_0003{n:04X}_01" audioTrackFormatName="PCM {c}" '
          'formatLabel="0001">\n')
        w(f'  <audioStreamFormatIDRef>AS_0003{n:04X}</audioStreamFormatIDRef>\n</audioTrackFormat>\n')
    w('</audioFormatExtended></format></coreMetadata>\n<chna>\n')
    for c in range(channels):
        n = 0x1001 + c
        w(f'<audioTrackUID UID="ATU_{c + 1:08X}" sampleRate="48000" bitDepth="24">\n')
        w(f'  <audioTrackFormatIDRef>AT_0003{n:04X}_01</audioTrackFormatIDRef>\n')
        w(f'  <audioPackFormatIDRef>AP_0003{n:04X}</audioPackFormatIDRef>\n</audioTrackUID>\n')
    w('</chna>\n</ebuCoreMain>\n')
    with open(sys.argv[2], 'w', encoding='utf-8') as f:
        f.write(''.join(out))


if __name__ == '__main__':
    main()
