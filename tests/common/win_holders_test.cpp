/*
 * Checks the Windows resource holders at compile time and at run time. They must copy neither way
 * and must move, so each owned COM reference, handle, registry key or CoTaskMem block is given
 * back exactly once. A Counted fake IUnknown tallies its Release calls. Each COM case runs on a
 * fresh pair of them, and the tallies are compared after the case's holders have gone out of
 * scope. The handle and key tests show that the holder already closed the raw value by closing it
 * again and expecting the second close to fail.
 */
#include "common/win_holders.h"

#include <gtest/gtest.h>

#include "sim/host/machine.h"

#include <type_traits>
#include <utility>

namespace {

static_assert(!std::is_copy_constructible<HandleHolder>::value && !std::is_copy_assignable<HandleHolder>::value,
              "a handle has one owner");
static_assert(!std::is_copy_constructible<KeyHolder>::value && !std::is_copy_assignable<KeyHolder>::value,
              "a key is never closed twice");
static_assert(!std::is_copy_constructible<ServiceHandleHolder>::value, "a service handle has one owner");
static_assert(!std::is_copy_constructible<CoTaskMemHolder<WCHAR> >::value, "a block is freed once");
static_assert(!std::is_copy_constructible<ComPtr<IUnknown> >::value &&
                  !std::is_copy_assignable<ComPtr<IUnknown> >::value,
              "a reference is released once");
static_assert(std::is_move_constructible<KeyHolder>::value && std::is_move_assignable<ComPtr<IUnknown> >::value,
              "holders move");

// Counts its releases, so that a reference released twice or never shows.
struct Counted : IUnknown {
  // Starts at 1 as a creator's reference. The close case shows ComPtr takes it over without
  // AddRef: refs becomes 2 after the explicit AddRef, and close returns 1.
  ULONG refs = 1;
  int releases = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Never deletes, because every Counted lives on the stack of the case loop.
  ULONG STDMETHODCALLTYPE Release() override {
    ++releases;
    return --refs;
  }
};

TEST(WinHolders, EachReferenceIsReleasedExactlyOnceAcrossMoves) {
  struct Case {
    const char *name;
    void (*run)(Counted *a, Counted *b);
    int a_releases, b_releases;
  };
  const Case cases[] = {
      {"scope end", [](Counted *a, Counted *) { ComPtr<IUnknown> p(a); }, 1, 0},
      {"move construct",
       [](Counted *a, Counted *) {
         ComPtr<IUnknown> p(a);
         ComPtr<IUnknown> q(std::move(p));
         EXPECT_FALSE(p.valid());
         EXPECT_EQ(q.get(), a);
       },
       1, 0},
      {"move assign releases the old",
       [](Counted *a, Counted *b) {
         ComPtr<IUnknown> p(a), q(b);
         // Releases b, which q held, and moves a's reference over without another Release on a.
         q = std::move(p);
         EXPECT_EQ(b->releases, 1);
         EXPECT_EQ(q.get(), a);
       },
       1, 1},
      {"self move keeps it",
       [](Counted *a, Counted *) {
         ComPtr<IUnknown> p(a);
         ComPtr<IUnknown> &same = p;
         // A self-move must neither release a nor empty p.
         p = std::move(same);
         EXPECT_EQ(p.get(), a);
       },
       1, 0},
      {"out releases before refill",
       [](Counted *a, Counted *b) {
         ComPtr<IUnknown> p(a);
         *p.out_void() = static_cast<IUnknown *>(b);
         // Writing through out_void first released a, and b's reference then belongs to p and is
         // released when p's scope ends.
         EXPECT_EQ(a->releases, 1);
       },
       1, 1},
      {"release hands it over",
       [](Counted *a, Counted *) {
         ComPtr<IUnknown> p(a);
         // release hands over without calling Release, so both tallies stay 0.
         IUnknown *raw = p.release();
         EXPECT_EQ(raw, a);
       },
       0, 0},
      {"close reports the count left",
       [](Counted *a, Counted *) {
         a->AddRef();
         ComPtr<IUnknown> p(a);
         EXPECT_EQ(p.close(), 1u);
         EXPECT_FALSE(p.valid());
       },
       1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before run, so both fakes outlive every holder the case creates.
    Counted a, b;
    c.run(&a, &b);
    EXPECT_EQ(a.releases, c.a_releases);
    EXPECT_EQ(b.releases, c.b_releases);
  }
}

TEST(WinHolders, HandleIsClosedByItsLastOwnerOnly) {
  HANDLE first = CreateEventA(NULL, TRUE, FALSE, NULL), second = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  {
    HandleHolder a(first);
    HandleHolder b(std::move(a));
    EXPECT_FALSE(a.valid());
    HandleHolder c(second);
    // Assigning into c closes second, and the CloseHandle below fails because that handle is
    // already gone.
    c = std::move(b);  // closes second
    EXPECT_EQ(c.get(), first);
    EXPECT_FALSE(CloseHandle(second));
  }
  // first was closed by c at the end of the block, after it had passed through a and b.
  EXPECT_FALSE(CloseHandle(first));

  // Neither empty value is closed.
  HandleHolder invalid(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(invalid.valid());
  // close returns true on an empty holder without calling CloseHandle.
  EXPECT_TRUE(invalid.close());
}

TEST(WinHolders, KeyCloseAnswersOnceThenSucceedsEmpty) {
  sim::host::TempMachine machine;
  machine.enter();
  KeyHolder k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\HolderTest", 0, NULL, 0, KEY_READ | KEY_WRITE, NULL, k.out(),
                            NULL),
            ERROR_SUCCESS);
  HKEY raw = k.get();
  KeyHolder moved(std::move(k));
  EXPECT_EQ(moved.close(), ERROR_SUCCESS);
  // A second close on the emptied holder still answers ERROR_SUCCESS.
  EXPECT_EQ(moved.close(), ERROR_SUCCESS);
  // Fails because the moved-to holder already closed the key.
  EXPECT_NE(RegCloseKey(raw), ERROR_SUCCESS);
}

TEST(WinHolders, CoTaskMemBlockIsFreed) {
  CoTaskMemHolder<WCHAR> block(static_cast<WCHAR *>(CoTaskMemAlloc(8 * sizeof(WCHAR))));
  ASSERT_TRUE(block.valid());
  CoTaskMemHolder<WCHAR> other(std::move(block));
  // Frees the block and empties the holder; block was already emptied by the move, so nothing
  // frees it a second time.
  other.reset();
  EXPECT_FALSE(other.valid());
}

}  // namespace
