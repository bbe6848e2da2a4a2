// An analytics account id or check key: 16 letters or digits, nothing else. Also checked by the
// build for the page's default account.
export const analyticsKeyPattern = /^[A-Za-z0-9]{16}$/;
