<?php
// Look-alike: a code folder named media.
// place: includes/media/Handler.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/thumb.txt", 'x');
echo "BENIGN-OK\n";
