# The accessibility tree's walk the test desktops' approvers share.


def nodes(acc, out):
    """`acc` and everything below it, appended to `out` in document order."""
    out.append(acc)
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            nodes(child, out)
    return out
