#pragma once
// The audio file object and data chunks of the file layer. CAudioFileIO (a
// CFileIO with audio state: float reads, mono mixes, writing) and CChunkData
// (one chunk of a 32-bit id with its payload) are built on this layer's
// header parser and writers.
class CAudioFileIO;
class CChunkData;
