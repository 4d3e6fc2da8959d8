// SPDX-License-Identifier: GPL-2.0-or-later
// make_image: writes a fragmented FAT12/16/32 image from a seed. Same options, same bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/make_image/exfat_image.h"
#include "tools/make_image/fat_image.h"
#ifdef MAKE_IMAGE_NTFS
#include "tools/make_image/ntfs_image.h"
#endif

namespace {

// Turns the command line into one ImageOptions, hands it to the NTFS, exFAT or FAT maker, then
// writes what came back as a manifest and a printed summary. Options are read left to right, so a
// repeated one takes its last value, and one bare argument names the output. Nothing is written
// until the whole line has been accepted. A command-line mistake ends with status 2, a failed
// image or manifest with 1, and success or help with 0. The manifest comes before the summary, so
// a printed "wrote" line means both files are complete.
void Usage(FILE* To) {
  fprintf(To,
          "usage: make_image [options] OUT.img\n"
          "  --fat 12|16|32      FAT type (32)\n"
          "  --exfat             an exFAT volume instead (clusters of 4 KiB to 128 KiB by size)\n"
#ifdef MAKE_IMAGE_NTFS
          "  --ntfs              an NTFS volume instead, made by mkntfs and filled through ntfs-3g\n"
          "                      (needs root and FUSE; same files for the same seed, not the same bytes)\n"
          "  --gpt [N]           with --ntfs: a disk with a GPT and N NTFS partitions (1)\n"
          "  --mft-zone          with --ntfs: fill the volume until files land in the MFT zone, then\n"
          "                      remove every other filling file\n"
#endif
          "  --size N[K|M|G]     image size in bytes (64M)\n"
          "  --seed N            seed; the same seed and options give the same image (1)\n"
          "  --files N           number of files, one of them empty (100)\n"
          "  --dirs N            number of folders besides the root (files/12)\n"
          "  --fragment F        share of multi-cluster files and folders that are split, 0..1 (0.3)\n"
          "  --cluster BYTES     cluster size (chosen from the size)\n"
          "  --fats N            number of FAT copies (2)\n"
          "  --root-entries N    FAT12/16 root directory entries (512)\n"
          "  --full              fill the volume up to about 1%% free\n"
          "  --bad N             mark N clusters bad\n"
          "  --big BYTES         add big.bin of this size to the root\n"
          "  --label TEXT        volume label (VANTRELO)\n"
          "  --no-content        leave file contents as zeros (unwritten, so the image stays sparse)\n"
          "  --mbr [N]           a disk with an MBR and N FAT partitions (1)\n"
          "  --manifest FILE     list every item: kind, partition, size, FNV-1a 64, fragments,\n"
          "                      first cluster, 8.3 path, path (tab-separated)\n"
          "  --quiet             no summary\n");
}

// Reads decimal digits with at most one K, M or G after them. The test of the first character
// refuses a missing value, empty text, and the spaces and signs strtoull would take: "-1" would
// otherwise wrap to a huge number. Out is set only on success.
bool ParseCount(const char* Text, uint64_t& Out) {
  if (Text == nullptr || *Text < '0' || *Text > '9') return false;
  // strtoull reports overflow through errno but never clears it, so an older error would look like
  // a bad number.
  errno = 0;
  char* End = nullptr;
  unsigned long long V = strtoull(Text, &End, 10);
  if (errno != 0) return false;
  uint64_t Scale = 1;
  // For "64M", V is 64, Scale becomes 1048576 and End moves on to the terminator, giving 67108864.
  // "64MB" leaves the B behind and is refused below.
  if (*End == 'K' || *End == 'k') Scale = 1ull << 10;
  if (*End == 'M' || *End == 'm') Scale = 1ull << 20;
  if (*End == 'G' || *End == 'g') Scale = 1ull << 30;
  if (Scale != 1) ++End;
  // Dividing the limit keeps the test itself from overflowing, as V * Scale could.
  if (*End != 0 || V > UINT64_MAX / Scale) return false;
  Out = V * Scale;
  return true;
}

}  // namespace

int main(int Argc, char** Argv) {
  make_image::ImageOptions O;
  std::string Out, Manifest;
  bool Quiet = false;
  for (int I = 1; I < Argc; ++I) {
    std::string A = Argv[I];
    // V is only a look ahead. An option that uses it must also advance I, or the value would be
    // read again as an argument of its own.
    const char* V = I + 1 < Argc ? Argv[I + 1] : nullptr;
    uint64_t N = 0;
    // Parses the value of the current option and steps over it, or ends the program with status 2.
    // Max is also what makes the narrowing casts at the calls lossless, so it must fit the field's
    // type.
    auto Count = [&](uint64_t Max) {
      if (!ParseCount(V, N) || N > Max) {
        fprintf(stderr, "make_image: %s needs a number%s\n", A.c_str(), V ? " in range" : "");
        exit(2);
      }
      ++I;
      return N;
    };
    if (A == "-h" || A == "--help") {
      Usage(stdout);
      return 0;
    } else if (A == "--fat") {
      O.FatBits = int(Count(32));
    } else if (A == "--exfat") {
      O.Exfat = true;
#ifdef MAKE_IMAGE_NTFS
    } else if (A == "--ntfs") {
      O.Ntfs = true;
    } else if (A == "--mft-zone") {
      O.IntoMftZone = true;
    } else if (A == "--gpt") {
      O.Gpt = true;
      O.Partitions = 1;
      // The count is optional: "--gpt OUT.img" keeps 1, "--gpt 3 OUT.img" takes 3. A next argument
      // that starts with 1 to 9 is taken as the count.
      if (V && V[0] >= '1' && V[0] <= '9') O.Partitions = uint32_t(Count(4));
#endif
    } else if (A == "--size") {
      O.SizeBytes = Count(UINT64_MAX);
    } else if (A == "--seed") {
      O.Seed = Count(UINT64_MAX);
    } else if (A == "--files") {
      O.Files = uint32_t(Count(1000000));
    } else if (A == "--dirs") {
      O.Dirs = int32_t(Count(100000));
    } else if (A == "--fragment") {
      char* End = nullptr;
      O.Fragment = V ? strtod(V, &End) : -1;
      // Written as a negated range so that "nan", which strtod accepts, is refused too: its
      // comparisons are all false. End == V means no number was found.
      if (!V || End == V || *End != 0 || !(O.Fragment >= 0 && O.Fragment <= 1)) {
        fprintf(stderr, "make_image: --fragment needs a share between 0 and 1\n");
        return 2;
      }
      ++I;
    } else if (A == "--cluster") {
      O.ClusterBytes = uint32_t(Count(32u << 20));
    } else if (A == "--fats") {
      O.NumFats = uint32_t(Count(4));
    } else if (A == "--root-entries") {
      O.RootEntries = uint32_t(Count(65535));
    } else if (A == "--full") {
      O.NearlyFull = true;
    } else if (A == "--bad") {
      O.BadClusters = uint32_t(Count(1000000));
    } else if (A == "--big") {
      // A FAT directory entry holds the size in 32 bits, so this is the largest file it can
      // describe.
      O.BigFileBytes = Count(0xFFFFFFFFull);
    } else if (A == "--label") {
      // strlen counts bytes, so a label with non-ASCII letters in UTF-8 reaches the limit with
      // fewer than 11 characters.
      if (!V || strlen(V) > 11) {
        fprintf(stderr, "make_image: --label needs a text of at most 11 characters\n");
        return 2;
      }
      O.Label = V;
      ++I;
    } else if (A == "--mbr") {
      O.Partitions = 1;
      // Shares Partitions with --gpt: the later option sets the count, while Gpt stays set.
      if (V && V[0] >= '1' && V[0] <= '9') O.Partitions = uint32_t(Count(4));
    } else if (A == "--manifest") {
      if (!V) {
        fprintf(stderr, "make_image: --manifest needs a file name\n");
        return 2;
      }
      Manifest = V;
      ++I;
    } else if (A == "--no-content") {
      O.NoContent = true;
    } else if (A == "--quiet") {
      Quiet = true;
    } else if (!A.empty() && A[0] == '-') {
      fprintf(stderr, "make_image: unknown option %s\n", A.c_str());
      Usage(stderr);
      return 2;
    } else if (Out.empty()) {
      Out = A;
    } else {
      fprintf(stderr, "make_image: only one output file\n");
      return 2;
    }
  }
  if (Out.empty()) {
    Usage(stderr);
    return 2;
  }

  make_image::ImageResult R;
  std::string Error;
  // Checked after the loop because --gpt may stand before --ntfs.
  if (O.Gpt && !O.Ntfs) {
    fprintf(stderr, "make_image: --gpt is for --ntfs images\n");
    return 2;
  }
  bool Made = false;
#ifdef MAKE_IMAGE_NTFS
  if (O.Ntfs) Made = make_image::MakeNtfsImage(O, Out, R, Error);
#endif
  // When both --ntfs and --exfat are given, NTFS wins. In a build without NTFS support nothing
  // sets O.Ntfs, so this line is the one that runs.
  if (!O.Ntfs) Made = O.Exfat ? make_image::MakeExfatImage(O, Out, R, Error) : make_image::MakeImage(O, Out, R, Error);
  if (!Made) {
    fprintf(stderr, "make_image: %s\n", Error.c_str());
    return 1;
  }
  if (!Manifest.empty()) {
    FILE* F = fopen(Manifest.c_str(), "w");
    if (!F) {
      fprintf(stderr, "make_image: cannot create %s: %s\n", Manifest.c_str(), strerror(errno));
      return 1;
    }
    for (const make_image::ManifestEntry& E : R.Entries)
      fprintf(F, "%c\t%u\t%llu\t%016llx\t%u\t%u\t%s\t%s\n", E.IsDirectory ? 'D' : 'F', E.Partition,
              (unsigned long long)E.Size, (unsigned long long)E.Hash, E.Fragments, E.FirstCluster, E.ShortPath.c_str(),
              E.Path.c_str());
    // Output is buffered, so a full disk may show only when fclose flushes the last of it.
    if (fclose(F) != 0) {
      fprintf(stderr, "make_image: cannot write %s\n", Manifest.c_str());
      return 1;
    }
  }
  if (!Quiet) {
    for (size_t P = 0; P < R.Volumes.size(); ++P) {
      const make_image::VolumeSummary& S = R.Volumes[P];
      // An explicit Kind goes first; otherwise FatBits decides, 0 for exFAT and 16 for "FAT16".
      const std::string Kind = !S.Kind.empty() ? S.Kind : S.FatBits == 0 ? "exFAT" : "FAT" + std::to_string(S.FatBits);
      printf(
          "%s%s%s at byte %llu: %llu sectors, %u bytes per cluster, %u clusters (%u used, %u free in %u gaps, %u "
          "bad)\n",
          R.Volumes.size() > 1 ? "partition " : "", R.Volumes.size() > 1 ? (std::to_string(P + 1) + ": ").c_str() : "",
          Kind.c_str(), (unsigned long long)S.OffsetBytes, (unsigned long long)S.TotalSectors,
          S.SectorsPerCluster * 512, S.Clusters, S.UsedClusters, S.FreeClusters, S.FreeGaps, S.BadClusters);
      printf("  %u files (%u empty, %u fragmented), %u folders (%u fragmented), nested %u deep\n", S.FileCount,
             S.EmptyFiles, S.FragmentedFiles, S.DirCount, S.FragmentedDirs, S.MaxDepth);
    }
    printf("wrote %s\n", Out.c_str());
  }
  return 0;
}
