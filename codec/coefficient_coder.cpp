// Bit-plane coding of a plane's quantised coefficients by set partitioning.
//
// Words used below:
//   plane        here a bit plane: the pass for plane b asks of each magnitude whether |c| >= 2^b.
//   significant  a position is significant once |c| >= 2^b for the current plane b; its sign is
//                coded then, and each later plane refines its magnitude by one bit.
//   LIP          list of insignificant positions, tested one by one in the list pass.
//   LIS          list of insignificant sets: kind D, all descendants of a position; kind L, all
//                but its children. A significant set is split (its children tested, or each
//                child made a set of kind D) in the set pass.
//   LSP          list of significant positions (SignificantSet), refined in the refinement pass.
//   roots        the LL band's positions: the lists start with them.
//   extras       extra children that odd region sizes give some parents on their own level
//                (SubbandLayout's extra parents).
//   class        level << 2 | band of a position: its refinement slot and its weight in
//                dequantisation follow from it.
//   context word 16 bits per position that a test reads instead of its neighbours (Context).
//   shape byte   which children a position has, and its level (Shape).
//   top          of a position: 1 + floor(log2 |c|), 0 for c = 0. Its descendant top is the
//                largest top among its descendants, so that "some descendant is significant at
//                plane b" is one comparison, descendant top > b. The child top is the largest
//                descendant top of its children, for kind L.
//   hand up      computing the descendant tops from the finest level up: each position passes
//                the larger of its own top and its descendant top to its parent.
//   side         the direction of the passes: EncoderSide computes each decision from the
//                coefficients and writes it, DecoderSide reads it and rebuilds the values.
//   fitted/wide  the width of list entries: fitted takes 32 bits wherever the position and its
//                tag fit, wide 64 bits (the tests' ListEntries::kWide asks for it on any plane).
#include "codec/coefficient_coder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>


#ifdef WUP_SIMD_X86
#include <immintrin.h>
#endif

namespace wup {

namespace {

// Context word of a position, kept up to date as positions become significant, so that a test
// reads one word instead of four neighbours, a parent and a band. Sixteen bits, so that the
// words of a plane take half the cache that 32 would:
//   bits 0-7   state of the left, right, up and down neighbour, two bits each:
//              0 not significant (or no such neighbour), 1 negative, 2 positive
//   bit 8      the parent is significant (kept up to date once the position can be tested)
//   bits 9-10  band
//   bits 11-12 the left / right neighbour exists (up and down follow from the position)
//   bit 13     the position itself is significant
//   bit 14     its descendant set has been split, so its children are being tested
//   bit 15     it has children (the shape byte says which)
using Context = uint16_t;
constexpr int kShiftLeft = 0, kShiftRight = 2, kShiftUp = 4, kShiftDown = 6;
constexpr Context kNegative = 1, kPositive = 2;
constexpr Context kParentSignificant = 1u << 8;
constexpr int kBandShift = 9;
constexpr Context kHasLeft = 1u << 11, kHasRight = 1u << 12;
constexpr Context kSignificant = 1u << 13, kSplit = 1u << 14, kHasChildren = 1u << 15;

// Shape byte of a position, fixed from the start, read only where its children are visited:
//   bits 0-3   which of its candidate children exist
//   bits 4-6   level
//   bit 7      it has extra children (see SubbandLayout)
using Shape = uint8_t;
constexpr Shape kMaskBits = 15;
constexpr int kShapeLevelShift = 4;
constexpr Shape kHasExtras = 0x80;

inline int bandOf(Context w) { return w >> kBandShift & 3; }

// The coder's memory, four bytes per position: the context words, the shape bytes and, in the
// encoder, each position's descendant top: 1 + the largest floor(log2 |c|) over its
// descendants, 0 if none. The encoder also keeps the largest descendant top of each position's
// children, which its set of grandchildren's test reads instead of visiting the children.
struct CoderArrays {
  Context* ctx;
  Shape* shape;
  uint8_t* tops;
  uint8_t* childTops = nullptr;  // encoder: the largest descendant top of a position's children

  static CoderArrays in(uint32_t* memory, size_t n) {
    Context* words = reinterpret_cast<Context*>(memory);
    Shape* shapes = reinterpret_cast<Shape*>(words + n);
    return {words, shapes, shapes + n};
  }
};

// From the neighbour byte: 8 x the number of significant neighbours, and the sign context
// 3 x horizontal class + vertical class, the class of an axis being that of its first
// significant neighbour (left before right, up before down): 0 negative, 1 positive, 2 none.
struct NeighbourTables {
  uint8_t count8[256];
  uint8_t signClass[256];
  constexpr NeighbourTables() : count8(), signClass() {
    for (int nb = 0; nb < 256; ++nb) {
      const int left = nb & 3, right = nb >> 2 & 3, up = nb >> 4 & 3, down = nb >> 6 & 3;
      count8[nb] = uint8_t(8 * ((left != 0) + (right != 0) + (up != 0) + (down != 0)));
      const int h = left ? left - 1 : (right ? right - 1 : 2);
      const int v = up ? up - 1 : (down ? down - 1 : 2);
      signClass[nb] = uint8_t(3 * h + v);
    }
  }
};
constexpr NeighbourTables kNeighbourTables;

// The lists visit positions all over the plane; the data of the entry this many places ahead
// is fetched early, so that the cache misses overlap instead of stalling one by one.
constexpr size_t kPrefetchDistance = 16;

// The encoder fetches the data of a set's children ahead only in planes of at least this many
// positions: smaller ones keep most of the coder's arrays in the caches, and there the look-ahead
// costs more than the misses it saves (about 3% of encoding below 2 megapixels; from 12 it
// saves 2-4%).
constexpr int32_t kFetchChildrenFrom = int32_t(1) << 23;

// The context words and shape bytes of a plane are cleared in one call before their first values
// are written, where they take at most this many bytes: the clearing claims their cache lines
// faster than the scattered band-by-band stores do, and the stores then find them in the caches
// (1 to 5% of decoding below 2 megapixels; up to 4% of encoding, whose arrays are often warm
// from its previous plane). Larger arrays outgrow the caches and would be walked twice for nothing.
constexpr size_t kClearContextsUpTo = size_t(8) << 20;

// Entries of both lists pack a position and three bits about it: position << kTagBits | tag.
// A LIP entry's tag is its position's level, which the class of a significant position needs
// (the band is in its context word); a LIS entry's is band << 1 | kind, so that a set's test
// reads no context word (only a split set does). Planes of kWideEntriesFrom positions or more,
// whose positions fill the 32 bits, take 64-bit entries (as does any plane the tests code with
// ListEntries::kWide).
constexpr int kTagBits = 3;
constexpr int32_t kWideEntriesFrom = int32_t(1) << (32 - kTagBits);
static_assert(kMaxLevels < (1 << kTagBits), "levels fit the tag");

constexpr uint32_t kKindD = 0;  // all descendants
constexpr uint32_t kKindL = 1;  // descendants except the children

template <class Entry>
Entry listEntry(int32_t q, uint32_t tag) {
  return Entry(Entry(q) << kTagBits | Entry(tag));
}
template <class Entry>
int32_t entryPosition(Entry e) {
  return int32_t(e >> kTagBits);
}
template <class Entry>
Entry lipEntry(int32_t q, int level) {
  return listEntry<Entry>(q, uint32_t(level));
}
template <class Entry>
int lipLevel(Entry e) {
  return int(e & ((1u << kTagBits) - 1));
}
template <class Entry>
Entry lisEntry(int32_t q, int band, uint32_t kind) {
  return listEntry<Entry>(q, uint32_t(band) << 1 | kind);
}
template <class Entry>
int lisBand(Entry e) {
  return int(e >> 1 & 3);
}
template <class Entry>
uint32_t lisKind(Entry e) {
  return uint32_t(e & 1);
}

// Whether a plane's lists take 64-bit entries (or the tests ask for them).
bool wideEntries(const SubbandLayout& layout, bool asked = false) {
  return layout.size() >= kWideEntriesFrom || asked;
}

// Room for every entry the set list can ever be given: each position enters it at most once as
// a set of kind D (a root, or a child of a split set of kind L) and each position with children
// at most once as kind L; entries removed in a pass hold their places until its end, so this
// bounds the list at every moment. Made with that room, it is never copied as it grows, and
// touches only the memory it fills. It is one of the large arrays (from the call's pool, given
// back to the system when the call ends) rather than a block of the heap, which would keep it
// for the thread after the call.
size_t lisCapacity(const SubbandLayout& layout) {
  // The positions with children are those outside the finest level (the LL band where there
  // is no other) and the extra parents.
  const size_t coarse = layout.levels == 0
                            ? layout.roots.size()
                            : size_t(layout.regionWidth[1]) * size_t(layout.regionHeight[1]);
  return size_t(layout.size()) + coarse + layout.extraParents.size();
}

int floorLog2(uint32_t v) { return 31 - __builtin_clz(v); }

// Class of a position: level << 2 | band.
inline uint8_t classOf(int level, Context w) { return uint8_t(level << 2 | bandOf(w)); }

// The children of a position from its context word and shape byte: candidates by the shape of
// its band and level, then the layout's extra children.
class ChildFinder {
 public:
  explicit ChildFinder(const SubbandLayout& layout) : layout_(layout) {
    for (int32_t i = 0; i < layout.bandCount(); ++i) {
      const BandRect r = layout.bandRect(i);
      shapes_[r.level * 4 + r.band] = layout.childShape(r);
    }
  }

  // Calls visit(child, level of the child) for each child of p in order while it returns
  // false; returns true when a call returned true. The candidates lie on the next finer level
  // (the coarsest for the LL band), extra children on p's own.
  template <class Visit>
  bool any(int32_t p, Context w, Shape shape, Visit&& visit) const {
    const int level = shape >> kShapeLevelShift & 7;
    const ChildShape& s = shapes_[classOf(level, w)];
    const int32_t base = s.scale * p + s.offset;
    const int childLevel = layout_.candidateLevel(level);
    for (unsigned mask = shape & kMaskBits; mask != 0; mask &= mask - 1) {
      if (visit(base + s.step[__builtin_ctz(mask)], childLevel)) return true;
    }
    if (shape & kHasExtras) {
      for (const int32_t* e = layout_.extrasBegin(p); e != layout_.extrasEnd(p); ++e) {
        if (visit(*e, level)) return true;
      }
    }
    return false;
  }

  template <class Visit>
  void each(int32_t p, Context w, Shape shape, Visit&& visit) const {
    any(p, w, shape, [&](int32_t c, int level) {
      visit(c, level);
      return false;
    });
  }

 private:
  const SubbandLayout& layout_;
  ChildShape shapes_[(kMaxLevels + 1) * 4] = {};  // by class, level << 2 | band
};

// Context words and shape bytes at their start: band, horizontal neighbours, level and children;
// nothing significant. Within a band a shape is a per-column part (children columns) masked by
// a per-row part (children rows), so rows fill with plain vector ops. The bands cover the plane,
// so every word is written and the memory needs no clearing (that of small planes is cleared
// for speed only, see kClearContextsUpTo). Shapes are read only for positions with children, so
// the bands without any (the finest level, three quarters of the plane) leave theirs unwritten:
// a third of the stores.
// Rows [y0, y1) of the bands; the rows of one call are apart from those of another.
void initialContextRows(const SubbandLayout& layout, const CoderArrays& a, int32_t y0,
                        int32_t y1) {
  const int32_t width = layout.width;
  std::vector<Context> sides(static_cast<size_t>(width));
  for (int32_t x = 0; x < width; ++x) {
    sides[x] = Context((x > 0 ? kHasLeft : 0) | (x < width - 1 ? kHasRight : 0));
  }
  std::vector<Shape> columnBits(static_cast<size_t>(width));
  for (int32_t i = 0; i < layout.bandCount(); ++i) {
    const BandRect r = layout.bandRect(i);
    const int32_t yBegin = std::max(r.y0, y0), yEnd = std::min(r.y1, y1);
    if (yBegin >= yEnd) continue;
    const bool hasChildren = layout.levelHasChildren(r.level);
    if (hasChildren) {
      for (int32_t x = r.x0; x < r.x1; ++x) columnBits[x] = layout.childColumns(r, x);
    }
    const Context bandBits = Context(r.band << kBandShift);
    const Shape levelBits = Shape(r.level << kShapeLevelShift);
    const int32_t x0 = r.x0, x1 = r.x1;  // locals: the stores must not seem to change them
    for (int32_t y = yBegin; y < yEnd; ++y) {
      Context* __restrict words = &a.ctx[size_t(y) * width];
      const Context* __restrict side = sides.data();
      if (!hasChildren) {
        for (int32_t x = x0; x < x1; ++x) words[x] = Context(bandBits | side[x]);
        continue;
      }
      const Shape rowMask = layout.childRows(r, y);
      Shape* __restrict shapes = &a.shape[size_t(y) * width];
      const Shape* __restrict columns = columnBits.data();
      for (int32_t x = x0; x < x1; ++x) {
        const Shape mask = columns[x] & rowMask;
        words[x] = Context(bandBits | side[x] | (mask != 0 ? kHasChildren : 0));
        shapes[x] = Shape(levelBits | mask);
      }
    }
  }
}

// The contexts of the whole plane: the small plane's memory cleared, every band's rows, then the
// marks of the extra children's parents.
void clearSmallContexts(const SubbandLayout& layout, const CoderArrays& a) {
  const size_t n = size_t(layout.size());
  if (n * (sizeof(Context) + sizeof(Shape)) <= kClearContextsUpTo) {
    std::memset(a.ctx, 0, n * sizeof(Context));
    std::memset(a.shape, 0, n * sizeof(Shape));
  }
}

void markExtraParents(const SubbandLayout& layout, const CoderArrays& a) {
  for (int32_t p : layout.extraParents) {
    a.ctx[p] |= kHasChildren;
    // A parent on a level without candidate children has no shape byte from the loop above.
    const int level = layout.level(p);
    if (!layout.levelHasChildren(level)) a.shape[p] = Shape(level << kShapeLevelShift);
    a.shape[p] |= kHasExtras;
  }
}

void initialContexts(const SubbandLayout& layout, const CoderArrays& a) {
  clearSmallContexts(layout, a);
  initialContextRows(layout, a, 0, layout.height);
  markExtraParents(layout, a);
}

// The encoder's arrays: the four bytes per position, then the child tops.
CoderArrays coderArrays(const SubbandLayout& layout, CoderScratch& scratch) {
  const size_t n = size_t(layout.size()), words = n + (n + 3) / 4;
  if (scratch.contexts.size() < words) {
    scratch.contexts = BigBuffer<uint32_t>();  // the old buffer goes before the new one comes
    scratch.contexts =
        BigBuffer<uint32_t>(words, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
  }
  CoderArrays a = CoderArrays::in(scratch.contexts.get(), n);
  a.childTops = reinterpret_cast<uint8_t*>(scratch.contexts.get() + n);
  return a;
}

// The bit-plane passes, shared by both directions. Side supplies the bits: the encoder
// computes and writes them, the decoder reads them and rebuilds the values. Entry is the
// unsigned type of the lists' entries (see kWideEntriesFrom). Each bit plane takes three
// passes in turn: the list pass tests the insignificant positions one by one, the set pass
// tests and splits the sets, and the refinement pass gives every position that was significant
// before this plane one more bit. The passes are lambdas over the locals of one function, not
// members of an object: so written the decoder runs 2 to 3% faster (the compiler keeps more of
// the state in registers).
template <class Entry, class Side>
void codePasses(Side& side, const SubbandLayout& layout, const ChildFinder& children,
                const CoderArrays& arrays, int topBitPlane, SignificantSet& lsp) {
  Context* const ctx = arrays.ctx;
  const Shape* const shape = arrays.shape;
  const int32_t width = layout.width, n = layout.size();
  // LIP and LSP hold at most n positions; made with that capacity, they cost address space
  // only, and appends need neither checks nor copies. The lists belong to the plane (unlike the
  // context words, their size differs much from plane to plane, and they go with it).
  BoundedList<Entry> lip{size_t(n)};
  lsp.clear();
  BoundedList<Entry> lis{lisCapacity(layout)};
  for (int32_t r : layout.roots) lip.push_back(lipEntry<Entry>(r, 0));
  for (int32_t r : layout.roots) lis.push_back(lisEntry<Entry>(r, bandOf(ctx[r]), kKindD));
  size_t refineCount = 0;  // LSP entries from earlier planes

  // Tests position q of level `level` at the pass of bit plane `plane`; returns true when it
  // became significant, after telling its neighbours and released children and appending it
  // to the LSP.
  auto testPosition = [&](int32_t q, int level, int plane) {
    const Context w = ctx[q];
    const int nb = w & 0xFF;
    // 8 * neighbours + 2 * band + parent flag; bits 8-10 of the word are parent flag and band.
    const int slot = kSlotSignificance + kNeighbourTables.count8[nb] + (w >> 8 & 7);
    if (!side.significance(q, plane, slot)) return false;
    const bool negative =
        side.sign(q, plane, kSlotSign + 9 * bandOf(w) + kNeighbourTables.signClass[nb]);
    ctx[q] = Context(w | kSignificant);
    const Context st = negative ? kNegative : kPositive;
    if (w & kHasLeft) ctx[q - 1] |= st << kShiftRight;
    if (w & kHasRight) ctx[q + 1] |= st << kShiftLeft;
    if (q >= width) ctx[q - width] |= st << kShiftDown;
    if (q < n - width) ctx[q + width] |= st << kShiftUp;
    // Children not yet released get the parent flag when their set is split.
    if (w & kSplit) {
      children.each(q, w, shape[q], [&](int32_t c, int) { ctx[c] |= kParentSignificant; });
    }
    if constexpr (Side::kKeepsPositions) lsp.positions.push_back(q);
    lsp.classes.push_back(classOf(level, w));
    lsp.values.push_back(side.firstValue(q, plane, negative));
    return true;
  };

  // Sorting of the insignificant positions: each LIP entry is tested; those that became
  // significant leave the list, the rest keep their order.
  auto listPass = [&](int plane) {
    size_t kept = 0;
    for (size_t i = 0; i < lip.size(); ++i) {
      if (i + kPrefetchDistance < lip.size()) {
        side.prefetchTest(arrays, entryPosition(lip[i + kPrefetchDistance]));
      }
      const Entry e = lip[i];
      if (!testPosition(entryPosition(e), lipLevel(e), plane)) lip[kept++] = e;
    }
    lip.resize(kept);
  };

  // Fetches ahead what the set pass's entry j is going to read, two steps ahead: first what
  // the entry's test reads (the encoder's descendant top; the decoder reads nothing but the
  // stream), then, in large planes, the data of its children where the entry is going to read
  // them. The encoder knows that; the decoder does not, and fetching them for every set costs
  // more than the misses it saves.
  auto prefetchSets = [&](size_t j, int plane) {
    if (j + kPrefetchDistance < lis.size()) {
      const Entry far = lis[j + kPrefetchDistance];
      side.prefetchSet(entryPosition(far), lisKind(far));
    }
    if (j + kPrefetchDistance / 2 < lis.size()) {
      const Entry ahead = lis[j + kPrefetchDistance / 2];
      const int32_t q = entryPosition(ahead);
      if (side.readsChildren(q, lisKind(ahead), plane)) {
        children.each(q, ctx[q], shape[q], [&](int32_t c, int) { side.prefetchTest(arrays, c); });
      }
    }
  };

  // A set of kind D found significant: its children are tested at once (those still
  // insignificant join the LIP), and the rest of its descendants, if any, stay as a set of
  // kind L.
  auto splitDescendants = [&](int32_t p, int band, int plane) {
    const Context w = ctx[p];
    ctx[p] = Context(w | kSplit);
    if constexpr (Side::kFetchesSplitChildren) {
      children.each(p, w, shape[p], [&](int32_t c, int) { side.prefetchTest(arrays, c); });
    }
    const Context parentFlag = w & kSignificant ? kParentSignificant : 0;
    bool grandchildren = false;
    children.each(p, w, shape[p], [&](int32_t c, int level) {
      ctx[c] |= parentFlag;
      if (!testPosition(c, level, plane)) lip.push_back(lipEntry<Entry>(c, level));
      grandchildren |= (ctx[c] & kHasChildren) != 0;
    });
    if (grandchildren) lis.push_back(lisEntry<Entry>(p, band, kKindL));
  };

  // A set of kind L found significant: each child becomes a set of kind D of its own.
  auto splitGrandDescendants = [&](int32_t p) {
    children.each(p, ctx[p], shape[p], [&](int32_t c, int) {
      lis.push_back(lisEntry<Entry>(c, bandOf(ctx[c]), kKindD));
    });
  };

  // Each LIS entry is tested and, when significant, split. Entries appended here are visited
  // in this pass too; removed entries are dropped by compaction, which keeps the order of the
  // rest.
  auto setPass = [&](int plane) {
    size_t kept = 0;
    for (size_t j = 0; j < lis.size(); ++j) {
      prefetchSets(j, plane);
      const Entry entry = lis[j];
      const int32_t p = entryPosition(entry);
      const int band = lisBand(entry);
      if (lisKind(entry) == kKindD) {
        if (!side.descendants(p, plane, kSlotDescendants + band)) {
          lis[kept++] = entry;
          continue;
        }
        splitDescendants(p, band, plane);
      } else {
        if (!side.grandDescendants(p, plane, kSlotGrandDescendants + band)) {
          lis[kept++] = entry;
          continue;
        }
        splitGrandDescendants(p);
      }
    }
    lis.resize(kept);
  };

  // Refinement of the positions found significant in earlier planes, in the order they became
  // so: the list carries what it needs (class and value), so this pass reads it in order
  // instead of visiting the plane. Those found in this plane wait for the next.
  auto refinementPass = [&](int plane) {
    const uint8_t* classes = lsp.classes.data();
    int32_t* values = lsp.values.data();
    for (size_t i = 0; i < refineCount; ++i) {
      side.refine(values[i], plane, kSlotRefinement + 4 * (classes[i] & 3) + (plane & 3));
    }
    refineCount = lsp.size();
  };

  for (int plane = topBitPlane; plane >= 0; --plane) {
    listPass(plane);
    setPass(plane);
    refinementPass(plane);
  }
}

// Where the encoder's decisions go: straight into the range coder, or recorded for one that
// codes them later (DecisionRecorder). The passes never read the probability model, so the bits
// they make are the same either way.
struct CoderBits {
  RangeEncoder& enc;
  ProbabilityModel& model;
  void put(int slot, int bit) { enc.encodeBit(model, slot, bit); }
};
struct RecordedBits {
  DecisionRecorder& out;
  void put(int slot, int bit) { out.put(slot, bit); }
};

template <bool kFetchChildren, class Bits>
struct EncoderSide {
  static constexpr bool kKeepsPositions = false;
  // Where children are not fetched ahead, those of a set that is split are fetched as it is:
  // the misses of their second row then overlap those of the first instead of following them
  // (1 to 2% of encoding). The decoder reads its first child at once and gains nothing.
  static constexpr bool kFetchesSplitChildren = !kFetchChildren;
  Bits bits;
  const int32_t* coef;
  const uint8_t* tops;
  const uint8_t* childTops;

  static uint32_t magnitude(int32_t c) { return uint32_t(std::abs(c)); }
  void prefetchTest(const CoderArrays& a, int32_t q) const {
    __builtin_prefetch(&a.ctx[q]);
    __builtin_prefetch(&coef[q]);
  }
  // A set's test reads its descendant top (kind D) or the largest of its children's (kind L).
  void prefetchSet(int32_t q, uint32_t kind) const {
    __builtin_prefetch(kind == kKindD ? &tops[q] : &childTops[q]);
  }
  // Whether the LIS entry of position q and kind `kind` reads its children in this pass.
  bool readsChildren(int32_t q, uint32_t kind, int plane) const {
    return kFetchChildren && kind == kKindD && tops[q] > plane;
  }
  int put(int slot, int bit) {
    bits.put(slot, bit);
    return bit;
  }
  // |c| >= 2^plane
  bool significance(int32_t q, int plane, int slot) {
    return put(slot, (magnitude(coef[q]) >> plane) != 0);
  }
  bool sign(int32_t q, int, int slot) { return put(slot, coef[q] < 0); }
  // The list keeps the magnitude, which the refinement bits come from.
  int32_t firstValue(int32_t q, int, bool) const { return int32_t(magnitude(coef[q])); }
  // Some descendant has floor(log2 |c|) >= plane.
  bool descendants(int32_t p, int plane, int slot) { return put(slot, tops[p] > plane); }
  // Some child has a descendant with floor(log2 |c|) >= plane.
  bool grandDescendants(int32_t p, int plane, int slot) { return put(slot, childTops[p] > plane); }
  void refine(int32_t m, int plane, int slot) { put(slot, m >> plane & 1); }
};

struct DecoderSide {
  static constexpr bool kKeepsPositions = true;
  static constexpr bool kFetchesSplitChildren = false;
  // A copy of the caller's decoder, given back when the passes are done: a local whose address
  // is never taken keeps its range and code in registers, where stores through the lists'
  // pointers would otherwise make every decision reload them.
  RangeDecoder dec;
  ProbabilityModel& model;

  void prefetchTest(const CoderArrays& a, int32_t q) const { __builtin_prefetch(&a.ctx[q]); }
  void prefetchSet(int32_t, uint32_t) const {}
  bool readsChildren(int32_t, uint32_t, int) const { return false; }
  bool significance(int32_t, int, int slot) { return dec.decodeBit(model, slot); }
  bool sign(int32_t, int, int slot) { return dec.decodeBitUnpredictable(model, slot); }
  // The list keeps the value as far as it has been decoded.
  static int32_t firstValue(int32_t, int plane, bool negative) {
    return negative ? -(int32_t(1) << plane) : int32_t(1) << plane;
  }
  bool descendants(int32_t, int, int slot) { return dec.decodeBit(model, slot); }
  bool grandDescendants(int32_t, int, int slot) { return dec.decodeBit(model, slot); }
  void refine(int32_t& v, int plane, int slot) {
    const int32_t bit = dec.decodeBitUnpredictable(model, slot);
    const int32_t t = bit << plane;
    v = v < 0 ? v - t : v + t;
  }
};

// A position's own top: 1 + floor(log2 m), 0 for m = 0 (without a branch: m | 1 has the same
// top bit). It grows with m, so of two positions the larger magnitude gives the larger value.
inline uint8_t ownTop(uint32_t m) { return uint8_t(floorLog2(m | 1) + (m != 0)); }

// Hands up `pairs` pairs of positions that share a parent: coefficients coef[0 .. 2 pairs) with
// their descendant tops beside them, pair i into parents[i], which lie on a coarser level.
// Returns the largest magnitude.
using HandUpPairs = uint32_t (*)(const int32_t* coef, const uint8_t* tops, uint8_t* parents,
                                 uint8_t* parentChildTops, int32_t pairs);

uint32_t handUpPairsBaseline(const int32_t* __restrict coef, const uint8_t* __restrict tops,
                             uint8_t* __restrict parents, uint8_t* __restrict parentChildTops,
                             int32_t pairs) {
  uint32_t maxMagnitude = 0;
  for (int32_t i = 0; i < pairs; ++i) {
    const uint32_t m =
        std::max(uint32_t(std::abs(coef[2 * i])), uint32_t(std::abs(coef[2 * i + 1])));
    maxMagnitude = std::max(maxMagnitude, m);
    const uint8_t t = std::max(tops[2 * i], tops[2 * i + 1]);
    parents[i] = std::max(parents[i], std::max(t, ownTop(m)));
    parentChildTops[i] = std::max(parentChildTops[i], t);
  }
  return maxMagnitude;
}

#ifdef WUP_SIMD_X86
// Eight pairs at a time. The own top is the exponent of m as a float, one less where the
// conversion rounded m up to the next power of two (m < 2^30 converts without overflow).
__attribute__((target("avx2"))) uint32_t handUpPairsAvx2(const int32_t* __restrict coef,
                                                         const uint8_t* __restrict tops,
                                                         uint8_t* __restrict parents,
                                                         uint8_t* __restrict parentChildTops,
                                                         int32_t pairs) {
  const __m256i one = _mm256_set1_epi32(1), bias = _mm256_set1_epi32(127);
  const __m128i lowBytes = _mm_set1_epi16(0xFF);
  __m256i largest = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const __m256 a = _mm256_castsi256_ps(
        _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 2 * i))));
    const __m256 b = _mm256_castsi256_ps(
        _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 2 * i + 8))));
    // The larger of each pair, for pairs 0 1 4 5 | 2 3 6 7, then put in order.
    const __m256i evens = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odds = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i m =
        _mm256_permute4x64_epi64(_mm256_max_epu32(evens, odds), _MM_SHUFFLE(3, 1, 2, 0));
    largest = _mm256_max_epu32(largest, m);
    __m256i e = _mm256_sub_epi32(
        _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(m)), 23), bias);
    // 1 << e is 0 for m = 0 (e = -127 shifts everything out), and then so is the top.
    e = _mm256_add_epi32(e, _mm256_cmpgt_epi32(_mm256_sllv_epi32(one, e), m));
    const __m256i own = _mm256_max_epi32(_mm256_add_epi32(e, one), _mm256_setzero_si256());
    const __m128i own16 =
        _mm_packs_epi32(_mm256_castsi256_si128(own), _mm256_extracti128_si256(own, 1));
    const __m128i own8 = _mm_packus_epi16(own16, own16);
    // The larger top of each pair lands in the pair's even byte.
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tops + 2 * i));
    const __m128i t16 = _mm_and_si128(_mm_max_epu8(t, _mm_srli_epi16(t, 8)), lowBytes);
    const __m128i pairTops = _mm_packus_epi16(t16, t16);
    __m128i* parent = reinterpret_cast<__m128i*>(parents + i);
    _mm_storel_epi64(parent,
                     _mm_max_epu8(_mm_loadl_epi64(parent), _mm_max_epu8(pairTops, own8)));
    __m128i* parentChild = reinterpret_cast<__m128i*>(parentChildTops + i);
    _mm_storel_epi64(parentChild, _mm_max_epu8(_mm_loadl_epi64(parentChild), pairTops));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), largest);
  uint32_t maxMagnitude = handUpPairsBaseline(coef + 2 * i, tops + 2 * i, parents + i,
                                              parentChildTops + i, pairs - i);
  for (uint32_t v : lanes) maxMagnitude = std::max(maxMagnitude, v);
  return maxMagnitude;
}
#endif

struct CoderKernels {
  HandUpPairs handUpPairs;
};
constexpr CoderKernels kBaseline{handUpPairsBaseline};
#ifdef WUP_SIMD_X86
constexpr CoderKernels kAvx2{handUpPairsAvx2};
constexpr const CoderKernels* kAvx2Kernels = &kAvx2;
#else
constexpr const CoderKernels* kAvx2Kernels = nullptr;
#endif

// End of the positions whose tops the encoder keeps. The passes read the tops of the LIS
// entries: the roots, the positions with children and the children of positions with
// grandchildren. Where an extra parent has children on the finest level (its extra children lie
// on its own level, its candidates on the next finer one), a childless position of the finest
// level can be one of the latter, and all positions are kept.
size_t topsEnd(const SubbandLayout& layout) {
  int64_t end = 0;
  for (int32_t p : layout.extraParents) {
    const int level = layout.level(p);
    if (level == 1 || layout.candidateLevel(level) == 1) return size_t(layout.size());
    end = std::max(end, int64_t(p) + 1);
  }
  for (int32_t i = 0; i < layout.bandCount(); ++i) {
    const BandRect r = layout.bandRect(i);
    if ((i == 0 || layout.levelHasChildren(r.level)) && r.x1 > r.x0 && r.y1 > r.y0) {
      end = std::max(end, int64_t(r.y1 - 1) * layout.width + r.x1);
    }
  }
  return size_t(end);
}

// Descendant tops: each detail position hands 1 + floor(log2 |c|) of its own coefficient, or
// its descendants' value if larger, up to its parent, and its descendants' value alone to the
// parent's child top. Children must be handed up before their parent: finer levels first, and
// within a level the extra children (odd region sizes: a parent on their own level, above or to
// the left of them in the same or an earlier band) before the rest, one at a time in reverse
// scan order, so that one whose parent is itself an extra child goes first. No other position
// of a level is the parent of another of the same level, so the rest of a level goes up in any
// order, pairs of siblings together; the extra children go up once more among them, which
// changes nothing (a top only ever takes the larger of two values).
//
// Only the positions that the passes test as sets, or that hand up to others, need tops: the LL
// band and the levels with children, which come first in the plane up to topsEnd(). The tops
// beyond it are neither cleared nor read (the finest level's positions hand up the zeros of a
// row of their own), so that a large plane touches half the memory for them.
class DescendantTops {
 public:
  // Clears the tops it keeps.
  DescendantTops(const SubbandLayout& layout, const CoderArrays& arrays, SimdLevel simd)
      : width_(layout.width),
        tops_(arrays.tops),
        childTops_(arrays.childTops),
        pairsUp_(kernelsFor(simd, kBaseline, kAvx2Kernels).handUpPairs) {
    const size_t end = topsEnd(layout);
    std::memset(tops_, 0, end);
    std::memset(childTops_, 0, end);
    if (end < size_t(layout.size())) finestZeros_.assign(size_t(width_), 0);
    // The extra children by level, each level's in reverse scan order (band, then position).
    struct Extra {
      int level, band;
      int32_t pos;
    };
    std::vector<Extra> extras;
    for (int32_t c : layout.extraChildren) extras.push_back({layout.level(c), layout.band(c), c});
    std::sort(extras.begin(), extras.end(), [](const Extra& a, const Extra& b) {
      if (a.level != b.level) return a.level < b.level;
      if (a.band != b.band) return a.band > b.band;
      return a.pos > b.pos;
    });
    extraStart_.assign(size_t(layout.levels) + 2, 0);
    for (const Extra& e : extras) {
      extras_.push_back(e.pos);
      ++extraStart_[size_t(e.level) + 1];
    }
    for (size_t i = 1; i < extraStart_.size(); ++i) extraStart_[i] += extraStart_[i - 1];
  }

  // Whether the finest level's rows may go up in any order, as they come.
  bool anyOrder() const { return extraStart_.size() < 3 || extraStart_[2] == extraStart_[1]; }

  // Hands up row y of band r, which `map` gives the parents of; `row` is the plane's row y.
  void bandRow(const BandRect& r, const ParentMap& map, int32_t y, const int32_t* row) {
    // Locals, so that the stores into the tops do not seem to change them.
    const int32_t x0 = r.x0, x1 = r.x1, xFrom = map.xFrom, shift = map.shift;
    const uint8_t* const tops =
        r.level == 1 && !finestZeros_.empty() ? finestZeros_.data() : tops_ + int64_t(y) * width_;
    const int64_t parentRow = int64_t(map.parentY(y)) * width_ + map.xTo;
    const auto magnitude = [row](int32_t x) { return uint32_t(std::abs(row[x])); };
    uint32_t most = 0;
    // Hands the position at x (or a pair ending there) up.
    const auto handUp = [&](int32_t x, uint32_t m, uint8_t descendants) {
      most = std::max(most, m);
      const int64_t at = parentRow + ((x - xFrom) >> shift);
      tops_[at] = std::max(tops_[at], std::max(descendants, ownTop(m)));
      childTops_[at] = std::max(childTops_[at], descendants);
    };
    if (shift == 1) {
      int32_t x = x0;
      if ((x - xFrom) & 1) {
        handUp(x, magnitude(x), tops[x]);
        ++x;
      }
      const int32_t pairs = (x1 - x) / 2;
      const int64_t at = parentRow + ((x - xFrom) >> 1);
      most = std::max(most, pairsUp_(row + x, tops + x, tops_ + at, childTops_ + at, pairs));
      x += 2 * pairs;
      if (x < x1) handUp(x, magnitude(x), tops[x]);
    } else {
      for (int32_t x = x1 - 1; x >= x0; --x) handUp(x, magnitude(x), tops[x]);
    }
    raiseMaxMagnitude(most);
  }

  // Hands up the extra children of `level`, which go before the level's bands.
  void extrasUp(const SubbandLayout& layout, const int32_t* coef, int32_t level) {
    for (size_t i = extraStart_[size_t(level)]; i < extraStart_[size_t(level) + 1]; ++i) {
      const int32_t y = extras_[i] / width_, x = extras_[i] % width_;
      BandRect one = layout.bandRect(3 * level - 3 + layout.band(extras_[i]));
      const ParentMap map = layout.parentMap(one);
      one.x0 = x;
      one.x1 = x + 1;
      bandRow(one, map, y, coef + int64_t(y) * width_);
    }
  }

  // Below the coarsest level each band's parents are in the same band one level up, and rows
  // of a band taken side by side must have no parent row in common: rows in the same aligned
  // pair, (y - map.yFrom) / 2, share one. (The coarsest level's bands all go up to the LL band.)
  static constexpr int32_t kRowsApart = 2;

  // Hands up the levels from `fromLevel` on, finer first, and takes in the LL band's
  // magnitudes. Returns the largest magnitude of the plane.
  uint32_t finish(const SubbandLayout& layout, const int32_t* coef, int32_t fromLevel) {
    for (int32_t level = fromLevel; level <= layout.levels; ++level) {
      extrasUp(layout, coef, level);
      for (int32_t band = 3; band >= 1; --band) {
        const BandRect r = layout.bandRect(3 * level - 3 + band);
        const ParentMap map = layout.parentMap(r);
        for (int32_t y = r.y1 - 1; y >= r.y0; --y) bandRow(r, map, y, coef + int64_t(y) * width_);
      }
    }
    const BandRect ll = layout.bandRect(0);
    uint32_t most = 0;
    for (int32_t y = ll.y0; y < ll.y1; ++y) {
      for (int32_t x = ll.x0; x < ll.x1; ++x) {
        most = std::max(most, uint32_t(std::abs(coef[y * width_ + x])));
      }
    }
    raiseMaxMagnitude(most);
    return maxMagnitude_.load(std::memory_order_relaxed);
  }

 private:
  int32_t width_;
  uint8_t* tops_;
  uint8_t* childTops_;
  std::vector<uint8_t> finestZeros_;  // the finest level's tops, where not kept in tops_
  HandUpPairs pairsUp_;
  std::vector<int32_t> extras_;       // extra children, by level in the order they go up
  std::vector<size_t> extraStart_;    // level k's are extras_[extraStart_[k] .. [k + 1])
  // Rows go up side by side in prepare(); what the parts found is complete once they are.
  void raiseMaxMagnitude(uint32_t m) {
    uint32_t seen = maxMagnitude_.load(std::memory_order_relaxed);
    while (m > seen && !maxMagnitude_.compare_exchange_weak(seen, m, std::memory_order_relaxed)) {
    }
  }
  std::atomic<uint32_t> maxMagnitude_{0};
};

}  // namespace

namespace {

template <class Bits>
void putTopBitPlane(Bits bits, int topBitPlane) {
  // Exponential-Golomb code of order 0 of T: i zeros, a one, then the i low bits of T + 1.
  const uint32_t m = uint32_t(topBitPlane) + 1;
  const int i = floorLog2(m);
  for (int k = 0; k < i; ++k) bits.put(kSlotTopPrefix + k, 0);
  bits.put(kSlotTopPrefix + i, 1);
  for (int b = i - 1; b >= 0; --b) bits.put(kSlotTopSuffix + b, int(m >> b & 1));
}

}  // namespace

void encodeTopBitPlane(RangeEncoder& enc, ProbabilityModel& model, int topBitPlane) {
  putTopBitPlane(CoderBits{enc, model}, topBitPlane);
}

int32_t decodeTopBitPlane(RangeDecoder& dec, ProbabilityModel& model) {
  int i = 0;
  while (i < kTopPrefixBits && !dec.decodeBit(model, kSlotTopPrefix + i)) ++i;
  int32_t s = 0;
  for (int b = i - 1; b >= 0; --b) s = s << 1 | dec.decodeBit(model, kSlotTopSuffix + b);
  return (int32_t(1) << i) - 1 + s;
}

struct FinestRowEncoder::State {
  State(const SubbandLayout& layout, CoderScratch& scratch, SimdLevel simd)
      : arrays(coderArrays(layout, scratch)), tops(layout, arrays, simd) {
    for (int32_t band = 1; band <= 3 && layout.levels >= 1; ++band) {
      finest[band - 1] = layout.bandRect(band);
      maps[band - 1] = layout.parentMap(finest[band - 1]);
    }
  }
  CoderArrays arrays;
  DescendantTops tops;
  BandRect finest[3] = {};
  ParentMap maps[3] = {};
};

FinestRowEncoder::FinestRowEncoder(const SubbandLayout& layout, CoderScratch& scratch)
    : FinestRowEncoder(layout, scratch, bestSimdLevel()) {}

FinestRowEncoder::FinestRowEncoder(const SubbandLayout& layout, CoderScratch& scratch,
                                   SimdLevel simd)
    : layout_(layout), state_(std::make_unique<State>(layout, scratch, simd)) {}

FinestRowEncoder::~FinestRowEncoder() = default;

void FinestRowEncoder::finestRow(int32_t y, const int32_t* row) {
  // Where rows must go up in order, they go up at encode() instead.
  if (layout_.levels < 1 || !state_->tops.anyOrder()) return;
  for (int32_t b = 0; b < 3; ++b) {
    const BandRect& r = state_->finest[b];
    if (y >= r.y0 && y < r.y1) state_->tops.bandRow(r, state_->maps[b], y, row);
  }
  fromLevel_ = 2;
}

// Parts of prepare(): bands of this many rows.
constexpr int32_t kPrepareRows = 64;

void FinestRowEncoder::prepare(const int32_t* coefficients, const ParallelParts& parallel) {
  State& s = *state_;
  const CoderArrays& arrays = s.arrays;
  clearSmallContexts(layout_, arrays);
  const int32_t height = layout_.height;
  parallel((height + kPrepareRows - 1) / kPrepareRows, [&](int32_t i) {
    initialContextRows(layout_, arrays, i * kPrepareRows, (i + 1) * kPrepareRows);
  });
  markExtraParents(layout_, arrays);
  contextsSet_ = true;
  // The levels below the coarsest, finer first, each in bands of its bands' rows counted from
  // the first row of their parent maps; the coarsest goes up in encode().
  static_assert(kPrepareRows % DescendantTops::kRowsApart == 0, "no parent row in two bands");
  for (int32_t level = 1; level < layout_.levels; ++level) {
    s.tops.extrasUp(layout_, coefficients, level);
    BandRect rects[3];
    ParentMap maps[3];
    int32_t first[4] = {0, 0, 0, 0};
    for (int32_t b = 0; b < 3; ++b) {
      rects[b] = layout_.bandRect(3 * level - 3 + b + 1);
      maps[b] = layout_.parentMap(rects[b]);
      const int32_t rows = rects[b].y1 > rects[b].y0 ? rects[b].y1 - maps[b].yFrom : 0;
      first[b + 1] = first[b] + (rows + kPrepareRows - 1) / kPrepareRows;
    }
    parallel(first[3], [&](int32_t i) {
      const int32_t b = i < first[1] ? 0 : i < first[2] ? 1 : 2;
      const BandRect& r = rects[b];
      const int32_t y0 = maps[b].yFrom + (i - first[b]) * kPrepareRows;
      for (int32_t y = std::max(y0, r.y0); y < std::min(y0 + kPrepareRows, r.y1); ++y) {
        s.tops.bandRow(r, maps[b], y, coefficients + int64_t(y) * layout_.width);
      }
    });
  }
  fromLevel_ = std::max(layout_.levels, 1);
}

template <class Bits>
void FinestRowEncoder::encodeTo(Bits bits, const int32_t* coefficients, bool wide) {
  const uint32_t maxMagnitude = state_->tops.finish(layout_, coefficients, fromLevel_);
  const CoderArrays& arrays = state_->arrays;
  if (!contextsSet_) initialContexts(layout_, arrays);
  const int top = maxMagnitude ? floorLog2(maxMagnitude) : 0;
  putTopBitPlane(bits, top);
  const ChildFinder children(layout_);
  SignificantSet lsp(size_t(layout_.size()), EncoderSide<false, Bits>::kKeepsPositions);
  const auto code = [&](auto side, auto entryType) {
    codePasses<decltype(entryType)>(side, layout_, children, arrays, top, lsp);
  };
  // Wide entries come with the side that fetches children only: planes that need them are far
  // above kFetchChildrenFrom (small planes take that side too when the tests ask for them).
  static_assert(kFetchChildrenFrom <= kWideEntriesFrom, "wide planes fetch children");
  const EncoderSide<true, Bits> fetching{bits, coefficients, arrays.tops, arrays.childTops};
  if (wide) {
    code(fetching, uint64_t());
  } else if (layout_.size() >= kFetchChildrenFrom) {
    code(fetching, uint32_t());
  } else {
    code(EncoderSide<false, Bits>{bits, coefficients, arrays.tops, arrays.childTops},
         uint32_t());
  }
}

void FinestRowEncoder::encode(RangeEncoder& enc, ProbabilityModel& model,
                              const int32_t* coefficients) {
  encodeTo(CoderBits{enc, model}, coefficients, wideEntries(layout_));
}

void FinestRowEncoder::encode(RangeEncoder& enc, ProbabilityModel& model,
                              const int32_t* coefficients, bool wide) {
  encodeTo(CoderBits{enc, model}, coefficients, wideEntries(layout_, wide));
}

void FinestRowEncoder::record(DecisionRecorder& out, const int32_t* coefficients) {
  encodeTo(RecordedBits{out}, coefficients, wideEntries(layout_));
}

void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const SubbandLayout& layout, CoderScratch& scratch) {
  FinestRowEncoder(layout, scratch).encode(enc, model, coefficients);
}

void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const SubbandLayout& layout) {
  CoderScratch scratch;
  encodeCoefficients(enc, model, coefficients, layout, scratch);
}

int32_t checkedTopBitPlane(RangeDecoder& dec, ProbabilityModel& model) {
  const int32_t top = decodeTopBitPlane(dec, model);
  if (top > kMaxDecodedTopBitPlane) throw std::runtime_error(kErrBadTopBitPlane);
  return top;
}

namespace {

void decodePasses(RangeDecoder& dec, ProbabilityModel& model, const SubbandLayout& layout,
                  int32_t topBitPlane, SignificantSet& out, uint32_t* contextWords, bool wide) {
  const CoderArrays arrays = CoderArrays::in(contextWords, size_t(layout.size()));
  initialContexts(layout, arrays);
  const ChildFinder children(layout);
  DecoderSide side{dec, model};
  if (wideEntries(layout, wide)) {
    codePasses<uint64_t>(side, layout, children, arrays, topBitPlane, out);
  } else {
    codePasses<uint32_t>(side, layout, children, arrays, topBitPlane, out);
  }
  dec = side.dec;
}

}  // namespace

void decodeSignificant(RangeDecoder& dec, ProbabilityModel& model, const SubbandLayout& layout,
                       int32_t topBitPlane, SignificantSet& out, uint32_t* contextWords) {
  decodePasses(dec, model, layout, topBitPlane, out, contextWords, false);
}

void WideEntryDecoder::decodeSignificant(RangeDecoder& dec, ProbabilityModel& model,
                                         const SubbandLayout& layout, int32_t topBitPlane,
                                         SignificantSet& out, uint32_t* contextWords,
                                         bool wide) {
  decodePasses(dec, model, layout, topBitPlane, out, contextWords, wide);
}

}  // namespace wup
