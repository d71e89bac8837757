// Intrusive red-black tree; the parent pointer and the colour share a word
// (bit 0: 1 = black), as rb_link_node in the header expects.
#include "vrx_io.h"

namespace {

// Balances and walks nodes embedded in the caller's own structures, without allocating or
// comparing keys. The caller finds the place, links the node there as a leaf and then calls
// rb_insert_color, which recolours and rotates upwards. rb_erase unlinks a node and, when a black
// one left its place, has erase_fixup repair the path. Both change the shape through the
// rotations, which keep the in-order sequence. Nothing locks, so callers must serialise changes
// and walks.
constexpr uintptr_t kBlack = 1;

// The mask drops two low bits, so nodes must be aligned to at least four bytes.
rb_node *parent(const rb_node *n) { return reinterpret_cast<rb_node *>(n->__rb_parent_color & ~uintptr_t(3)); }
// A missing child counts as black, which lets the fixups test children without a null check.
bool is_black(const rb_node *n) { return !n || (n->__rb_parent_color & kBlack); }
bool is_red(const rb_node *n) { return !is_black(n); }
void set_parent(rb_node *n, rb_node *p) { n->__rb_parent_color = reinterpret_cast<uintptr_t>(p) | (n->__rb_parent_color & kBlack); }
void set_black(rb_node *n) { n->__rb_parent_color |= kBlack; }
void set_red(rb_node *n) { n->__rb_parent_color &= ~kBlack; }
void copy_color(rb_node *to, const rb_node *from)
{
    to->__rb_parent_color = (to->__rb_parent_color & ~kBlack) | (from->__rb_parent_color & kBlack);
}

// Changes the downward link only; the caller sets the parent of repl. A null p means old was the
// root.
void replace_child(rb_root *root, rb_node *p, rb_node *old, rb_node *repl)
{
    if (!p)
        root->rb_node = repl;
    else if (p->rb_left == old)
        p->rb_left = repl;
    else
        p->rb_right = repl;
}

// Needs a right child. With x = 10, y = 20 and 15 left of y, 20 moves up, 10 becomes its left
// child and 15 the right child of 10. Colours stay put, so callers recolour.
void rotate_left(rb_root *root, rb_node *x)
{
    rb_node *y = x->rb_right;
    rb_node *p = parent(x);
    x->rb_right = y->rb_left;
    if (y->rb_left)
        set_parent(y->rb_left, x);
    y->rb_left = x;
    set_parent(y, p);
    replace_child(root, p, x, y);
    set_parent(x, y);
}

void rotate_right(rb_root *root, rb_node *x)
{
    rb_node *y = x->rb_left;
    rb_node *p = parent(x);
    x->rb_left = y->rb_right;
    if (y->rb_right)
        set_parent(y->rb_right, x);
    y->rb_right = x;
    set_parent(y, p);
    replace_child(root, p, x, y);
    set_parent(x, y);
}

// Restore the colour rules after removing a black node; x (maybe NULL) took
// its place under xp.
void erase_fixup(rb_root *root, rb_node *x, rb_node *xp)
{
    // Paths through x are one black node short. As x may be null, its parent travels separately in
    // xp. The sibling w can't be null, because its side still holds the extra black node.
    while (x != root->rb_node && is_black(x)) {
        if (x == xp->rb_left) {
            rb_node *w = xp->rb_right;
            // A red sibling is rotated above xp, which gives x a black sibling and leaves the
            // cases below.
            if (is_red(w)) {
                set_black(w);
                set_red(xp);
                rotate_left(root, xp);
                w = xp->rb_right;
            }
            // Reddening w makes both sides equally short, so the shortage moves up to xp. If xp is
            // red, the loop ends and the final set_black makes it good.
            if (is_black(w->rb_left) && is_black(w->rb_right)) {
                set_red(w);
                x = xp;
                xp = parent(x);
            } else {
                // Only the inner child of w is red: turn it into the outer one that the last
                // rotation needs.
                if (is_black(w->rb_right)) {
                    set_black(w->rb_left);
                    set_red(w);
                    rotate_right(root, w);
                    w = xp->rb_right;
                }
                copy_color(w, xp);
                set_black(xp);
                set_black(w->rb_right);
                rotate_left(root, xp);
                // The shortage is gone; pointing x at the root makes the final set_black harmless.
                x = root->rb_node;
                break;
            }
        } else {
            rb_node *w = xp->rb_left;
            if (is_red(w)) {
                set_black(w);
                set_red(xp);
                rotate_right(root, xp);
                w = xp->rb_left;
            }
            if (is_black(w->rb_left) && is_black(w->rb_right)) {
                set_red(w);
                x = xp;
                xp = parent(x);
            } else {
                if (is_black(w->rb_left)) {
                    set_black(w->rb_right);
                    set_red(w);
                    rotate_left(root, w);
                    w = xp->rb_left;
                }
                copy_color(w, xp);
                set_black(xp);
                set_black(w->rb_left);
                rotate_right(root, xp);
                x = root->rb_node;
                break;
            }
        }
    }
    if (x)
        set_black(x);
}

}  // namespace

extern "C" void rb_insert_color(rb_node *n, rb_root *root)
{
    // A red leaf leaves the black counts alone, so only a red parent can break a rule.
    set_red(n);
    for (;;) {
        rb_node *p = parent(n);
        if (!p) {
            set_black(n);
            return;
        }
        if (is_black(p))
            return;
        rb_node *g = parent(p);  // a red node is never the root
        rb_node *uncle = g->rb_left == p ? g->rb_right : g->rb_left;
        // Swapping colours with g keeps the black counts, but g may now clash with its own parent,
        // so go on from there.
        if (is_red(uncle)) {
            set_black(p);
            set_black(uncle);
            set_red(g);
            n = g;
            continue;
        }
        if (p == g->rb_left) {
            // An inner grandchild is first turned outward. With g = 30, p = 10 and n = 20, this
            // puts 20 above 10; the second rotation then leaves black 20 over red 10 and 30.
            if (n == p->rb_right) {
                rotate_left(root, p);
                n = p;
                p = parent(n);
            }
            set_black(p);
            set_red(g);
            rotate_right(root, g);
        } else {
            if (n == p->rb_left) {
                rotate_right(root, p);
                n = p;
                p = parent(n);
            }
            set_black(p);
            set_red(g);
            rotate_left(root, g);
        }
        return;
    }
}

extern "C" void rb_erase(rb_node *z, rb_root *root)
{
    rb_node *x, *xp;
    bool removed_black;
    if (!z->rb_left || !z->rb_right) {
        x = z->rb_left ? z->rb_left : z->rb_right;
        xp = parent(z);
        removed_black = is_black(z);
        if (x)
            set_parent(x, xp);
        replace_child(root, xp, z, x);
    } else {
        rb_node *y = z->rb_right;  // successor
        while (y->rb_left)
            y = y->rb_left;
        // Since y takes over the colour of z, the colour lost is the one at the old place of y.
        removed_black = is_black(y);
        x = y->rb_right;
        // When y is the direct child of z, it keeps its right subtree, and x hangs under y itself.
        if (parent(y) == z) {
            xp = y;
        } else {
            xp = parent(y);
            xp->rb_left = x;
            if (x)
                set_parent(x, xp);
            y->rb_right = z->rb_right;
            set_parent(z->rb_right, y);
        }
        y->rb_left = z->rb_left;
        set_parent(z->rb_left, y);
        rb_node *zp = parent(z);
        replace_child(root, zp, z, y);
        y->__rb_parent_color = z->__rb_parent_color;  // z's parent and colour
    }
    if (removed_black)
        erase_fixup(root, x, xp);
}

extern "C" rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

extern "C" rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

extern "C" rb_node *rb_next(const rb_node *n)
{
    if (n->rb_right) {
        rb_node *c = n->rb_right;
        while (c->rb_left)
            c = c->rb_left;
        return c;
    }
    // Without a right subtree, climb until n is a left child; that parent comes next, or null
    // after the last node. Fetch it before erasing n, since rb_erase leaves the old links in the
    // node.
    rb_node *p;
    while ((p = parent(n)) && n == p->rb_right)
        n = p;
    return p;
}

extern "C" rb_node *rb_prev(const rb_node *n)
{
    if (n->rb_left) {
        rb_node *c = n->rb_left;
        while (c->rb_right)
            c = c->rb_right;
        return c;
    }
    rb_node *p;
    while ((p = parent(n)) && n == p->rb_left)
        n = p;
    return p;
}
