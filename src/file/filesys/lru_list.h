#pragma once

template <class T>
class LRUListHead;

// The links of an element of one intrusive list that is ordered by age. T derives publicly from
// LRUList<T>. An element leaves its list when it is destroyed.
template <class T>
class LRUList {
 public:
  LRUList() = default;
  LRUList(const LRUList&) = delete;
  LRUList& operator=(const LRUList&) = delete;
  ~LRUList() { Unlink(); }

  // Leaves the list, if the element is on one.
  void Unlink() {
    next_->previous_ = previous_;
    previous_->next_ = next_;
    next_ = this;
    previous_ = this;
  }

 private:
  friend class LRUListHead<T>;

  LRUList* next_ = this;
  LRUList* previous_ = this;
};

// The list itself. It owns nothing. Queries answer null past either end.
template <class T>
class LRUListHead {
 public:
  bool IsEmpty() const { return head_.next_ == &head_; }
  T* Oldest() const { return Element(head_.next_); }
  T* Newest() const { return Element(head_.previous_); }
  T* NewerThan(const LRUList<T>& element) const { return Element(element.next_); }
  T* OlderThan(const LRUList<T>& element) const { return Element(element.previous_); }

  // Links the element at the newest end, or moves it there.
  void MakeNewest(LRUList<T>& element) {
    element.Unlink();
    element.previous_ = head_.previous_;
    element.next_ = &head_;
    head_.previous_->next_ = &element;
    head_.previous_ = &element;
  }

 private:
  T* Element(LRUList<T>* links) const { return links == &head_ ? nullptr : static_cast<T*>(links); }

  LRUList<T> head_;
};
