<?php
// Look-alike: tempnam() in the same folder renamed into place.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$t = tempnam($O, 'tw');
file_put_contents($t, '<?php return 2;');
rename($t, "$O/cached.php");
echo "BENIGN-OK\n";
