// SPDX-License-Identifier: GPL-2.0-or-later
// The runs of an item's clusters that lie on the volume, in VCN order; virtual runs are passed over.
#pragma once

#include <cstdint>
#include <iterator>

#include "engine/engine.h"

struct RealRun {
  uint64_t Lcn;     // first cluster; 0 past the last run
  uint64_t Vcn;     // first virtual cluster; past the last run, the end of the item's VCNs
  uint64_t Length;  // clusters; 0 past the last run
  uint64_t Offset;  // the item's real clusters before the run; past the last run, all of them
};

class RealRuns {
 public:
  explicit RealRuns(const ItemRecord* item) : first_(item->Extents) {}

  class Iterator {
   public:
    explicit Iterator(const Extent* extent) : extent_(extent) { Settle(); }
    const RealRun& operator*() const { return run_; }
    const RealRun* operator->() const { return &run_; }
    Iterator& operator++() {
      run_.Offset += run_.Length;
      run_.Vcn = extent_->NextVcn;
      extent_ = extent_->Next;
      Settle();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return extent_ == nullptr; }

   private:
    // Passes over virtual runs to the next real one and describes it.
    void Settle() {
      while (extent_ != nullptr && extent_->Lcn == VirtualLcn) {
        run_.Vcn = extent_->NextVcn;
        extent_ = extent_->Next;
      }
      run_.Lcn = extent_ != nullptr ? extent_->Lcn : 0;
      run_.Length = extent_ != nullptr ? extent_->NextVcn - run_.Vcn : 0;
    }

    const Extent* extent_;
    RealRun run_{0, 0, 0, 0};
  };

  Iterator begin() const { return Iterator(first_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const Extent* first_;
};
